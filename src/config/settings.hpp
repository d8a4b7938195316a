#pragma once

// The settings file HOME/.config/pelorin/tarnwick-tui.json.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/args.hpp"
#include "core/error.hpp"

namespace tarnwick {

struct SavedSettings {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> api_key;
    std::optional<std::string> protocol;
    std::optional<std::string> remote;
    std::optional<std::string> quic_url;
    std::optional<std::size_t> depth;
    std::optional<std::string> tunnel_quic_url;
    std::optional<std::string> tunnel_ibkr_host;
    friend bool operator==(const SavedSettings&, const SavedSettings&) = default;
};

// The file's path; none without HOME.
[[nodiscard]] std::optional<std::filesystem::path> settings_path();
// Never fails: anything missing or bad gives a record with every value absent.
[[nodiscard]] SavedSettings load_saved_settings();
Result<void> save_settings(const SavedSettings& settings);
// The reader and the writer of the file's text, without the file: absent when the text
// is no valid record.
[[nodiscard]] std::optional<SavedSettings> parse_saved_settings(std::string_view text);
[[nodiscard]] std::string render_saved_settings(const SavedSettings& settings);
// One Enter of the settings dialog uses the file three times: the load before its save, the
// save, and the feed loop's reload once the display has ended. Each may wait for the file's
// lock (files/lock.hpp); together they wait no longer than one of them may, so that one key
// press does not freeze the display for three waits. The dialog's load begins that wait,
// its save goes on with what is left of it, and the reload ends it; past it a load reads the
// file as it stands and a save in place fails. A reload with no dialog save before it, and a
// save with no dialog load, wait as load_saved_settings and save_settings do.
[[nodiscard]] SavedSettings load_before_dialog_save();
Result<void> save_from_dialog(const SavedSettings& settings);
[[nodiscard]] SavedSettings reload_after_dialog_save();
// Every value present in the file replaces the command-line value.
void apply_saved_settings(const SavedSettings& settings, Args& args);

}  // namespace tarnwick
