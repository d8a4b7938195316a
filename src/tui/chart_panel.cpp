/*
 * Draws the right-hand part of the main screen. draw_main splits the area between the order book
 * and a column that holds either the trade tape alone or the price chart above the tape.
 * render_price_chart draws the price history as a line chart, using price_chart_points to pair
 * each price with its index in the history, so {10, 11, 12} becomes (0,10), (1,11), (2,12).
 */
#include <algorithm>
#include <limits>

#include "term/widgets.hpp"
#include "tui/panels.hpp"
#include "tui/text_format.hpp"

namespace tarnwick {

using term::Color;
using term::Line;
using term::Span;
using term::Style;

std::vector<std::pair<double, double>> price_chart_points(const std::deque<double>& history) {
    std::vector<std::pair<double, double>> points;
    points.reserve(history.size());
    for (std::size_t i = 0; i < history.size(); ++i)
        points.emplace_back(static_cast<double>(i), history[i]);
    return points;
}

void render_price_chart(term::Buffer& buf, term::Rect area, const std::deque<double>& history) {
    const auto block =
        term::Block()
            .border_style(Style::fg_of(Color::Gray))
            .title_top_left(Line(Span(" Price ", Style::fg_of(Color::White).bold())));
    if (history.empty()) {
        term::Paragraph({Line(Span(" Waiting for trades...", Color::Gray))})
            .block(block)
            .render(area, buf);
        return;
    }
    // Prices that are not numbers take no part in the bounds.
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    for (double p : history) {
        if (p < low) low = p;
        if (p > high) high = p;
    }
    // Pads the y range by 5% on each side, so prices from 100 to 120 give an axis from 99 to 121.
    // A flat history, such as every price at 5.0, has no range, so a fixed 0.01 gives 4.99 to
    // 5.01.
    const double margin = high - low < 1e-9 ? 0.01 : 0.05 * (high - low);
    // A single price would make the x axis run from 0 to 0, so the floor of 1 keeps a nonzero
    // span.
    const double x_max = std::max(static_cast<double>(history.size()) - 1.0, 1.0);
    const Style gray = Style::fg_of(Color::Gray);
    term::LineChart(price_chart_points(history), Color::Cyan)
        .block(block)
        .x_axis(term::Axis{gray, 0.0, x_max, {}})
        .y_axis(
            term::Axis{gray,
                       low - margin,
                       high + margin,
                       {Span(price_text(low), Color::Gray), Span(price_text(high), Color::Gray)}})
        .render(area, buf);
}

void draw_main(term::Buffer& buf, term::Rect area, const MainView& view) {
    static constexpr std::uint16_t COLUMNS[] = {65, 35};
    static constexpr std::uint16_t HALVES[] = {50, 50};
    const auto columns = term::split_percent(area, term::Direction::Horizontal, COLUMNS);
    render_book(buf, columns[0], view.book);
    if (view.show_chart) {
        const auto right = split_percent(columns[1], term::Direction::Vertical, HALVES);
        render_price_chart(buf, right[0], view.price_history);
        render_tape(buf, right[1], view.trade_tape);
    } else {
        render_tape(buf, columns[1], view.trade_tape);
    }
}

}  // namespace tarnwick
