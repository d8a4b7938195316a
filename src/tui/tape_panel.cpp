/*
 * Draws the time-and-sales panel: a gray header and rule, then up to the area's height minus five
 * trades, newest first, inside a gray bordered block titled " T&S ". The deque holds trades oldest
 * first, so the loop walks it from the back. Time, price and size take the colour from move_color,
 * which compares each trade's price with the trade just before it in the deque; the exchange
 * column stays gray.
 */
#include <fmt/format.h>

#include "term/widgets.hpp"
#include "tui/panels.hpp"
#include "tui/text_format.hpp"

namespace tarnwick {

using term::Color;
using term::Line;
using term::Span;
using term::Style;

namespace {

// Differences within this tolerance count as no move, so two prices that differ only by
// floating-point noise stay white.
constexpr double MOVE_EPSILON = 0.00001;

Color move_color(const std::deque<TradePrint>& tape, std::size_t i) {
    if (i == 0) return Color::White;
    const double price = tape[i].price;
    const double before = tape[i - 1].price;
    if (price > before + MOVE_EPSILON) return Color::Green;
    if (price < before - MOVE_EPSILON) return Color::Red;
    return Color::White;
}

}  // namespace

void render_tape(term::Buffer& buf, term::Rect area, const std::deque<TradePrint>& tape) {
    // The comparison keeps the unsigned subtraction from wrapping: height 12 leaves 7 trade rows,
    // and height 5 or less leaves none.
    const std::size_t budget = area.height > 5 ? area.height - 5u : 0u;
    std::vector<Line> lines;
    lines.reserve(2 + std::min(budget, tape.size()));
    lines.emplace_back(Span(" Time     Price     Size    Exch", Color::Gray));
    std::string rule = " ";
    for (int i = 0; i < 33; ++i) rule += "─";
    lines.emplace_back(Span(std::move(rule), Color::Gray));
    // Newest first; each colour compares with the next older trade in the queue.
    for (std::size_t shown = 0; shown < budget && shown < tape.size(); ++shown) {
        // shown 0 maps to the last index, the newest trade.
        const std::size_t i = tape.size() - 1 - shown;
        const TradePrint& t = tape[i];
        const Color c = move_color(tape, i);
        lines.emplace_back(
            std::vector<Span>{Span(concat({" ", t.time}), c),
                              Span(concat({" ", pad_left(price_text(t.price), 8)}), c),
                              Span(concat({" ", pad_left(fmt::format("{}", t.size), 7)}), c),
                              Span(concat({"  ", t.exchange}), Color::Gray)});
    }
    const auto block = term::Block()
                           .border_style(Style::fg_of(Color::Gray))
                           .title_top_left(Line(Span(" T&S ", Style::fg_of(Color::White).bold())));
    term::Paragraph(std::move(lines)).block(block).render(area, buf);
}

}  // namespace tarnwick
