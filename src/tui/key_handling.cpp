/*
 * Turns key events into changes of the display mode, changes to the feed state's shared flags and
 * depth, or an outcome that ends the display. handle_key_event dispatches on the current mode, and
 * the main screen looks its keys up in kKeyBindings. The settings helpers walk settings_fields(),
 * whose members point at a SettingsForm's strings, to fill, check and save the form.
 */
#include "tui/key_handling.hpp"

#include <atomic>

#include "core/utf8.hpp"
#include "tui/settings_fields.hpp"
#include "tui/text_format.hpp"

namespace tarnwick {

using term::Key;
using term::KeyEvent;

SettingsForm settings_form_from(const FeedState& state) {
    SettingsForm form;
    for (const SettingsField& field : settings_fields()) form.*field.text = field.run_value(state);
    return form;
}

// A single leading '+' is dropped. A second '+' then fails the digit test, so "++1" is rejected,
// and a bare "+" leaves nothing and is rejected too.
std::optional<std::uint16_t> parse_port_text(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so the value stays far below the 32-bit limit. "65535" passes,
        // while "65536" fails at its last digit.
        if (value > 0xFFFF) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

bool settings_form_accepted(const SettingsForm& form) {
    for (const SettingsField& field : settings_fields())
        if (!field.accepts(form.*field.text)) return false;
    return true;
}

SavedSettings apply_settings_form(SavedSettings saved, const SettingsForm& form) {
    for (const SettingsField& field : settings_fields()) field.save(form.*field.text, saved);
    return saved;
}

namespace {

bool has(std::uint8_t mods, std::uint8_t bit) {
    return (mods & bit) != 0;
}

void toggle(std::atomic<bool>& flag) {
    // The display is the only writer, so a load and a store suffice.
    flag.store(!flag.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

const KeyBinding* binding_of(char32_t ch) {
    for (const KeyBinding& binding : kKeyBindings) {
        // The cast goes through unsigned char so a byte above 127 compares as 128 to 255, not as a
        // negative value. The static_assert on the table means the first match is the only one.
        for (char key : binding.keys)
            if (ch == static_cast<char32_t>(static_cast<unsigned char>(key))) return &binding;
    }
    return nullptr;
}

std::optional<TuiOutcome> normal_key(const KeyEvent& key, UiMode& mode, const FeedState& state) {
    if (key.key != Key::Char) return std::nullopt;
    // This is checked before the table, whose 'c' does nothing under Control. Only Control alone
    // matches here, so Control with another modifier on 'c' falls through to the table and is
    // ignored.
    if (key.ch == 'c' && key.modifiers == term::KEYMOD_CONTROL) return TuiOutcome::quit();
    const KeyBinding* binding = binding_of(key.ch);
    if (binding == nullptr) return std::nullopt;
    if (binding->with_control == WithControl::DoesNothing &&
        has(key.modifiers, term::KEYMOD_CONTROL))
        return std::nullopt;
    switch (binding->command) {
        case KeyCommand::ChangeSymbol:
            mode.value = UiMode::SymbolInput{};
            break;
        case KeyCommand::IncreaseDepth: {
            const std::size_t depth = state.display_depth->load(std::memory_order_relaxed);
            // Capped at the state's max_depth: pressing '+' at the cap changes nothing.
            if (depth < state.max_depth)
                state.display_depth->store(depth + 1, std::memory_order_relaxed);
            break;
        }
        case KeyCommand::DecreaseDepth: {
            const std::size_t depth = state.display_depth->load(std::memory_order_relaxed);
            // Floored at 1: at depth 1, a '-' leaves the depth at 1.
            if (depth >= 2) state.display_depth->store(depth - 1, std::memory_order_relaxed);
            break;
        }
        case KeyCommand::ToggleLuld:
            toggle(*state.show_luld);
            break;
        case KeyCommand::ToggleChart:
            toggle(*state.show_chart);
            break;
        case KeyCommand::Settings:
            mode.value = UiMode::Settings{settings_form_from(state)};
            break;
        case KeyCommand::Help:
            mode.value = UiMode::Help{};
            break;
        case KeyCommand::Quit:
            return TuiOutcome::quit();
    }
    return std::nullopt;
}

std::optional<TuiOutcome> symbol_key(const KeyEvent& key, UiMode& mode, std::string& text) {
    switch (key.key) {
        case Key::Backspace:
            utf8::pop_last_char(text);
            break;
        case Key::Enter: {
            // Returning switch_symbol leaves the mode as it is, since the outcome ends the
            // display. A text that trims to nothing just cancels.
            std::string symbol = to_upper_full(trim_unicode(text));
            if (symbol.empty()) {
                mode.value = UiMode::Normal{};
                break;
            }
            return TuiOutcome::switch_symbol(std::move(symbol));
        }
        case Key::Esc:
            mode.value = UiMode::Normal{};
            break;
        case Key::Char:
            if (text.size() < SYMBOL_INPUT_MAX) {
                // Lowercase ASCII is raised here, so 'a' (97) becomes 'A' (65). The limit counts
                // bytes, so a multibyte character uses several of them.
                const char32_t c = (key.ch >= 'a' && key.ch <= 'z') ? key.ch - 32 : key.ch;
                utf8::append(text, c);
            }
            break;
        default:
            break;
    }
    return std::nullopt;
}

std::optional<TuiOutcome> settings_key(const KeyEvent& key, UiMode& mode, SettingsForm& form,
                                       const SettingsStore& store) {
    switch (key.key) {
        case Key::Tab:
            // Focus wraps around: Tab on the last field goes to 0, and BackTab on 0 goes to the
            // last field.
            form.focus = static_cast<std::uint8_t>((form.focus + 1) % settings_fields().size());
            break;
        case Key::BackTab:
            form.focus = static_cast<std::uint8_t>(form.focus == 0 ? settings_fields().size() - 1
                                                                   : form.focus - 1);
            break;
        case Key::Backspace:
            utf8::pop_last_char(form.field(form.focus));
            break;
        case Key::Char: {
            std::string& field = form.field(form.focus);
            if (field.size() < SETTINGS_FIELD_MAX) utf8::append(field, key.ch);
            break;
        }
        case Key::Esc:
            mode.value = UiMode::Normal{};
            break;
        case Key::Enter: {
            if (!settings_form_accepted(form)) break;  // stays open, unchanged
            // A failed save still reloads: the shell then runs with what the file holds.
            (void)store.save(apply_settings_form(store.load(), form));
            return TuiOutcome::reload_settings();
        }
        default:
            break;
    }
    return std::nullopt;
}

}  // namespace

std::optional<TuiOutcome> handle_key_event(const KeyEvent& key, UiMode& mode,
                                           const FeedState& state, const SettingsStore& store) {
    if (mode.is<UiMode::Normal>()) return normal_key(key, mode, state);
    if (mode.is<UiMode::Help>()) {
        // Any key closes the help and is consumed, so it does nothing else.
        mode.value = UiMode::Normal{};
        return std::nullopt;
    }
    if (auto* input = std::get_if<UiMode::SymbolInput>(&mode.value))
        return symbol_key(key, mode, input->text);
    if (auto* settings = std::get_if<UiMode::Settings>(&mode.value))
        return settings_key(key, mode, settings->form, store);
    return std::nullopt;
}

}  // namespace tarnwick
