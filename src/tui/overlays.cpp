/*
 * Draws the popups over the main screen. render_overlay picks the popup for the current mode, and
 * each popup is a box that popup_area clips and centres. render_box clears that box before drawing
 * bordered lines into it. The help's lines come from kKeyBindings, with a compile-time check that
 * each one fits its fixed box.
 */
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "term/widgets.hpp"
#include "tui/key_handling.hpp"
#include "tui/panels.hpp"
#include "tui/settings_fields.hpp"

namespace tarnwick {

using term::Color;
using term::Line;
using term::Span;
using term::Style;

term::Rect popup_area(term::Rect screen, std::uint16_t width, std::uint16_t height) {
    const std::uint16_t w = std::min(width, screen.width);
    const std::uint16_t h = std::min(height, screen.height);
    // For example, a 36 by 17 box on an 80 by 24 screen at the origin lands at x 22, y 3. On a
    // screen only 30 wide, it shrinks to 30 and starts at x 0.
    return term::Rect{static_cast<std::uint16_t>(screen.x + (screen.width - w) / 2),
                      static_cast<std::uint16_t>(screen.y + (screen.height - h) / 2), w, h};
}

namespace {

void render_box(term::Buffer& buf, term::Rect area, Color color, const char* title,
                std::vector<Line> lines) {
    // Clearing first keeps the main screen's cells from showing through the blank parts of the
    // box.
    term::Clear{}.render(area, buf);
    const auto block = term::Block()
                           .border_style(Style::fg_of(color))
                           .title_top_left(Line(Span(title, Style::fg_of(color).bold())));
    term::Paragraph(std::move(lines)).block(block).render(area, buf);
}

// The help box: its size is fixed, and its lines are the key table's, each as a key column
// ("  /  s": the keys spaced apart, a blank for a binding of one key) and a description.
constexpr std::uint16_t kHelpWidth = 36;
constexpr std::uint16_t kHelpHeight = 17;
constexpr std::string_view kHelpKeyIndent = "  ";
constexpr std::string_view kHelpKeyGap = "  ";
constexpr std::string_view kHelpDescriptionIndent = "    ";
constexpr std::string_view kHelpClose = "    Press any key to close";
// Lines besides the keys: blank before them; blank, the close line and blank after them.
constexpr std::size_t kHelpOtherLines = 4;

consteval bool help_fits_its_box() {
    // The border takes one cell on each side. With these constants the key column is 6 cells wide,
    // so the longest description, "Toggle price chart" at 18, needs 6 + 4 + 18 = 28 of 34 cells.
    // The 8 bindings plus 4 other lines fill 12 of 15 rows.
    constexpr std::size_t inner_width = kHelpWidth - 2;
    constexpr std::size_t key_column = kHelpKeyIndent.size() + 1 + kHelpKeyGap.size() + 1;
    for (const KeyBinding& binding : kKeyBindings) {
        if (key_column + kHelpDescriptionIndent.size() + binding.help.size() > inner_width)
            return false;
    }
    return kHelpClose.size() <= inner_width &&
           kKeyBindings.size() + kHelpOtherLines <= kHelpHeight - 2u;
}
static_assert(help_fits_its_box(), "every line of the help fits inside its box uncut");

Line help_line(const KeyBinding& binding) {
    std::string keys(kHelpKeyIndent);
    keys += binding.keys.front();
    keys += kHelpKeyGap;
    // A binding of one key pads the second slot with a space, so every description starts in the
    // same column.
    keys += binding.keys.size() > 1 ? binding.keys[1] : ' ';
    std::string description(kHelpDescriptionIndent);
    description += binding.help;
    return Line(std::vector<Span>{Span(std::move(keys), Color::Cyan),
                                  Span(std::move(description), Color::White)});
}

Line field_line(std::string_view label, std::string value, bool focused) {
    const Color c = focused ? Color::Yellow : Color::White;
    // The underscore marks the cursor at the end of the focused field.
    if (focused) value += "_";
    return Line(
        std::vector<Span>{Span(std::string(label), Color::Gray), Span(std::move(value), c)});
}

}  // namespace

void render_help(term::Buffer& buf, term::Rect screen) {
    std::vector<Line> lines{Line()};
    for (const KeyBinding& binding : kKeyBindings) lines.push_back(help_line(binding));
    lines.emplace_back();
    lines.emplace_back(Span(std::string(kHelpClose), Color::Gray));
    lines.emplace_back();
    render_box(buf, popup_area(screen, kHelpWidth, kHelpHeight), Color::Cyan, " Keybindings ",
               std::move(lines));
}

void render_symbol_prompt(term::Buffer& buf, term::Rect screen, std::string_view text) {
    // Three rows leave exactly one line inside the border.
    render_box(buf, popup_area(screen, 34, 3), Color::Yellow, " Change Symbol ",
               {Line(Span(fmt::format(" Symbol: {}_ ", text), Color::White))});
}

void render_settings(term::Buffer& buf, term::Rect screen, const SettingsForm& form) {
    std::vector<Line> lines{Line()};
    const auto fields = settings_fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const SettingsField& field = fields[i];
        const std::string& text = form.*field.text;
        // A masked text itself is never drawn: one asterisk per character.
        std::string value =
            field.shown == Shown::Masked ? std::string(utf8::code_point_count(text), '*') : text;
        lines.push_back(field_line(field.label, std::move(value), form.focus == i));
        if (!field.hint.empty())
            lines.back().spans.emplace_back(std::string(field.hint), Color::DarkGray);
        if (field.gap_after == GapAfter::Yes) lines.emplace_back();
    }
    lines.emplace_back(Span("  Tab: next field   Enter: save   Esc: cancel", Color::DarkGray));
    lines.emplace_back();
    // The box size is fixed; on a smaller screen, popup_area cuts it down to the screen.
    render_box(buf, popup_area(screen, 64, 17), Color::Yellow, " Settings ", std::move(lines));
}

void render_overlay(term::Buffer& buf, term::Rect screen, const UiMode& mode) {
    // The mode holds one alternative at a time, so at most one popup is drawn, and Normal draws
    // none.
    if (mode.is<UiMode::Help>()) render_help(buf, screen);
    if (const auto* input = std::get_if<UiMode::SymbolInput>(&mode.value))
        render_symbol_prompt(buf, screen, input->text);
    if (const auto* settings = std::get_if<UiMode::Settings>(&mode.value))
        render_settings(buf, screen, settings->form);
}

}  // namespace tarnwick
