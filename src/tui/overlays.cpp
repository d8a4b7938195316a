#include <algorithm>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "term/widgets.hpp"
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
    return term::Rect{static_cast<std::uint16_t>(screen.x + (screen.width - w) / 2),
                      static_cast<std::uint16_t>(screen.y + (screen.height - h) / 2), w, h};
}

namespace {

void render_box(term::Buffer& buf, term::Rect area, Color color, const char* title,
                std::vector<Line> lines) {
    term::Clear{}.render(area, buf);
    const auto block = term::Block()
                           .border_style(Style::fg_of(color))
                           .title_top_left(Line(Span(title, Style::fg_of(color).bold())));
    term::Paragraph(std::move(lines)).block(block).render(area, buf);
}

Line help_line(const char* key, const char* description) {
    return Line(std::vector<Span>{Span(key, Color::Cyan), Span(description, Color::White)});
}

Line field_line(std::string_view label, std::string value, bool focused) {
    const Color c = focused ? Color::Yellow : Color::White;
    if (focused) value += "_";
    return Line(
        std::vector<Span>{Span(std::string(label), Color::Gray), Span(std::move(value), c)});
}

}  // namespace

void render_help(term::Buffer& buf, term::Rect screen) {
    render_box(
        buf, popup_area(screen, 36, 17), Color::Cyan, " Keybindings ",
        {Line(), help_line("  /  s", "    Change symbol"),
         help_line("  +  =", "    Increase depth"), help_line("  -   ", "    Decrease depth"),
         help_line("  l   ", "    Toggle LULD bands"),
         help_line("  c   ", "    Toggle price chart"), help_line("  o   ", "    Settings"),
         help_line("  ?  h", "    This help"), help_line("  q   ", "    Quit"), Line(),
         Line(Span("    Press any key to close", Color::Gray)), Line()});
}

void render_symbol_prompt(term::Buffer& buf, term::Rect screen, std::string_view text) {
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
    render_box(buf, popup_area(screen, 64, 17), Color::Yellow, " Settings ", std::move(lines));
}

void render_overlay(term::Buffer& buf, term::Rect screen, const UiMode& mode) {
    if (mode.is<UiMode::Help>()) render_help(buf, screen);
    if (const auto* input = std::get_if<UiMode::SymbolInput>(&mode.value))
        render_symbol_prompt(buf, screen, input->text);
    if (const auto* settings = std::get_if<UiMode::Settings>(&mode.value))
        render_settings(buf, screen, settings->form);
}

}  // namespace tarnwick
