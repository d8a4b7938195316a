/*
 * Measures a Line as the sum of its spans' widths, and draws it span by span into a Buffer within
 * a cell budget.
 */
#include "term/text.hpp"

namespace tarnwick::term {

std::size_t Line::width() const {
    std::size_t w = 0;
    for (const Span& s : spans) w += s.width();
    return w;
}

std::uint16_t set_line(Buffer& buf, std::uint16_t x, std::uint16_t y, const Line& line,
                       std::size_t max_width, const Style& base) {
    const Style under = base.patch(line.style);
    std::size_t left = max_width;
    for (const Span& span : line.spans) {
        if (left == 0) break;
        const std::uint16_t end =
            buf.set_stringn(x, y, span.content, left, under.patch(span.style));
        // Each span starts where the last one ended and spends its cells from the shared budget.
        left -= end - x;
        x = end;
    }
    return x;
}

}  // namespace tarnwick::term
