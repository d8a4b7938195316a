#pragma once

// Styled text: a Line is a row of Spans.

#include <string>
#include <utility>
#include <vector>

#include "term/buffer.hpp"
#include "term/style.hpp"

namespace tarnwick::term {

struct Span {
    std::string content;
    Style style;

    Span() = default;
    Span(std::string text) : content(std::move(text)) {}  // NOLINT: plain text converts
    Span(const char* text) : content(text) {}             // NOLINT
    Span(std::string text, Style s) : content(std::move(text)), style(s) {}
    Span(std::string text, Color fg) : content(std::move(text)), style(Style::fg_of(fg)) {}

    [[nodiscard]] std::size_t width() const { return text_width(content); }
    friend bool operator==(const Span&, const Span&) = default;
};

struct Line {
    std::vector<Span> spans;
    Style style;  // under every span's own style

    Line() = default;
    Line(std::vector<Span> s) : spans(std::move(s)) {}       // NOLINT
    Line(Span s) { spans.push_back(std::move(s)); }          // NOLINT
    Line(std::string text) : Line(Span(std::move(text))) {}  // NOLINT
    Line(const char* text) : Line(Span(text)) {}             // NOLINT

    [[nodiscard]] std::size_t width() const;
    friend bool operator==(const Line&, const Line&) = default;
};

// Draws `line` from (x, y) in at most `max_width` cells, each span's style patched over
// `base` and the line's style. Returns the column after the last cell written.
std::uint16_t set_line(Buffer& buf, std::uint16_t x, std::uint16_t y, const Line& line,
                       std::size_t max_width, const Style& base = {});

}  // namespace tarnwick::term
