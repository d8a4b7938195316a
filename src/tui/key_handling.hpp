#pragma once

// What each key does in each display mode.

#include <cstdint>
#include <optional>
#include <string_view>

#include "config/settings.hpp"
#include "feed/state.hpp"
#include "term/keys.hpp"
#include "tui/ui_mode.hpp"

namespace tarnwick {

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
