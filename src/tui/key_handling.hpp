#pragma once

// What each key does in each display mode.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "config/settings.hpp"
#include "feed/state.hpp"
#include "term/keys.hpp"
#include "tui/ui_mode.hpp"

namespace tarnwick {

// The main screen's commands, one per line of the help overlay.
enum class KeyCommand : std::uint8_t {
    ChangeSymbol,
    IncreaseDepth,
    DecreaseDepth,
    ToggleLuld,
    ToggleChart,
    Settings,
    Help,
    Quit,
};

enum class WithControl : bool { Acts, DoesNothing };

struct KeyBinding {
    std::string_view keys;  // one or two characters that act alike
    KeyCommand command;
    WithControl with_control;  // other modifiers never matter
    std::string_view help;     // the command as the help overlay describes it
};

// The main screen's keys in the help overlay's order: the key handler and the help both walk
// this table. Control+'c' quits besides; the help leaves it out.
inline constexpr std::array kKeyBindings{
    KeyBinding{"/s", KeyCommand::ChangeSymbol, WithControl::Acts, "Change symbol"},
    KeyBinding{"+=", KeyCommand::IncreaseDepth, WithControl::Acts, "Increase depth"},
    KeyBinding{"-", KeyCommand::DecreaseDepth, WithControl::Acts, "Decrease depth"},
    KeyBinding{"l", KeyCommand::ToggleLuld, WithControl::Acts, "Toggle LULD bands"},
    KeyBinding{"c", KeyCommand::ToggleChart, WithControl::DoesNothing, "Toggle price chart"},
    KeyBinding{"o", KeyCommand::Settings, WithControl::Acts, "Settings"},
    KeyBinding{"?h", KeyCommand::Help, WithControl::Acts, "This help"},
    KeyBinding{"q", KeyCommand::Quit, WithControl::DoesNothing, "Quit"},
};

namespace key_bindings_check {

consteval bool each_key_bound_once() {
    std::array<char, 2 * kKeyBindings.size()> bound{};
    std::size_t count = 0;
    for (const KeyBinding& binding : kKeyBindings) {
        if (binding.keys.empty() || binding.keys.size() > 2) return false;
        for (char key : binding.keys) {
            if (std::string_view(bound.data(), count).find(key) != std::string_view::npos)
                return false;
            bound[count++] = key;
        }
    }
    return true;
}
static_assert(each_key_bound_once(), "each binding has one or two keys, and no key is bound twice");

}  // namespace key_bindings_check

// The settings file operations the dialog saves through; tests replace them.
struct SettingsStore {
    SavedSettings (*load)() = &load_before_dialog_save;
    Result<void> (*save)(const SavedSettings&) = &save_from_dialog;
};

// Handles one key press or repeat; returns the outcome when the display is to end.
std::optional<TuiOutcome> handle_key_event(const term::KeyEvent& key, UiMode& mode,
                                           const FeedState& state, const SettingsStore& store = {});

// A form prefilled from the run's connection values, focus 0.
[[nodiscard]] SettingsForm settings_form_from(const FeedState& state);

// The port text as an unsigned 16-bit decimal: digits with at most one leading '+'.
[[nodiscard]] std::optional<std::uint16_t> parse_port_text(std::string_view text);

// Whether every field's text has a saved value (the port must be a port number).
[[nodiscard]] bool settings_form_accepted(const SettingsForm& form);
// `saved` with the dialog's values put in; an empty trimmed field becomes absent. For an
// accepted form only.
[[nodiscard]] SavedSettings apply_settings_form(SavedSettings saved, const SettingsForm& form);

}  // namespace tarnwick
