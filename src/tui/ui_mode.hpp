#pragma once

// The display modes and the settings dialog's form.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace tarnwick {

inline constexpr std::chrono::milliseconds EVENT_POLL_TIMEOUT{100};
// Both limits count UTF-8 bytes and are checked before a character is added.
inline constexpr std::size_t SYMBOL_INPUT_MAX = 10;
inline constexpr std::size_t SETTINGS_FIELD_MAX = 64;

// The dialog's texts, in the order of its field table (tui/settings_fields.hpp).
struct SettingsForm {
    std::string protocol;
    std::string remote;
    std::string quic_url;
    std::string host;
    std::string port;
    std::string api_key;
    std::uint8_t focus = 0;  // the focused field's place in the table

    // The text of the field at `index` (taken modulo the field count).
    [[nodiscard]] std::string& field(std::uint8_t index);
    [[nodiscard]] const std::string& field(std::uint8_t index) const;
    friend bool operator==(const SettingsForm&, const SettingsForm&) = default;
};

struct UiMode {
    struct Normal {
        friend bool operator==(const Normal&, const Normal&) = default;
    };
    struct SymbolInput {
        std::string text;
        friend bool operator==(const SymbolInput&, const SymbolInput&) = default;
    };
    struct Help {
        friend bool operator==(const Help&, const Help&) = default;
    };
    struct Settings {
        SettingsForm form;
        friend bool operator==(const Settings&, const Settings&) = default;
    };

    std::variant<Normal, SymbolInput, Help, Settings> value;

    template <class T>
    [[nodiscard]] bool is() const {
        return std::holds_alternative<T>(value);
    }
    friend bool operator==(const UiMode&, const UiMode&) = default;
};

}  // namespace tarnwick
