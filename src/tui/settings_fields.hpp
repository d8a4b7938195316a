#pragma once

// The settings dialog's fields, written once: in screen and Tab order, each with the label
// drawn before it, the form text it edits, the connection value it opens with and saves,
// and whether its text is masked. The form, the keys and the drawing all walk this table.

#include <span>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "feed/state.hpp"
#include "tui/ui_mode.hpp"

namespace tarnwick {

enum class Shown : bool { Plain, Masked };  // Masked: one asterisk per character
enum class GapAfter : bool { No, Yes };     // Yes: a blank line follows the field

struct SettingsField {
    std::string_view label;
    std::string SettingsForm::*text;
    Shown shown;
    std::string_view hint;  // drawn after the value when not empty
    GapAfter gap_after;
    // The run's connection value, as the field opens with it.
    std::string (*run_value)(const FeedState& state);
    // Whether the text has a saved value: Enter saves only when every field's text has one.
    bool (*accepts)(std::string_view text);
    // Puts the saved value of an accepted text into `saved`; a text that trims to nothing
    // leaves the value absent.
    void (*save)(std::string_view text, SavedSettings& saved);
};

[[nodiscard]] std::span<const SettingsField> settings_fields();

}  // namespace tarnwick
