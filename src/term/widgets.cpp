/*
 * Draws widgets into a Buffer: bordered boxes with titles, unwrapped paragraphs, blanking,
 * percentage splits of an area, and a Braille line chart. Every render first clips its area to the
 * buffer; Paragraph and LineChart draw their optional Block, then work inside it. The chart maps
 * each data point to a dot on a grid two dots wide and four high per cell, joins consecutive
 * points with Bresenham lines, and only then writes one Braille character per cell holding any
 * dot.
 */
#include "term/widgets.hpp"

#include <algorithm>
#include <cmath>

namespace tarnwick::term {

namespace {

constexpr std::string_view VERTICAL = "│";
constexpr std::string_view HORIZONTAL = "─";
constexpr std::string_view TOP_LEFT = "┌";
constexpr std::string_view TOP_RIGHT = "┐";
constexpr std::string_view BOTTOM_LEFT = "└";
constexpr std::string_view BOTTOM_RIGHT = "┘";

void put(Buffer& buf, std::uint16_t x, std::uint16_t y, std::string_view symbol,
         const Style& style) {
    // A null cell is skipped, so callers pass coordinates without bounds checks.
    if (Cell* c = buf.cell(x, y)) {
        c->set_symbol(symbol);
        c->set_style(style);
    }
}

}  // namespace

void Block::render(Rect area, Buffer& buf) const {
    area = area.intersection(buf.area());
    if (area.empty()) return;
    const std::uint16_t l = area.left();
    const std::uint16_t t = area.top();
    const std::uint16_t r = area.right() - 1;
    const std::uint16_t b = area.bottom() - 1;
    for (std::uint16_t y = t; y <= b; ++y) {
        put(buf, l, y, VERTICAL, border_style_);
        put(buf, r, y, VERTICAL, border_style_);
    }
    for (std::uint16_t x = l; x <= r; ++x) {
        put(buf, x, t, HORIZONTAL, border_style_);
        put(buf, x, b, HORIZONTAL, border_style_);
    }
    // Corners go last so they overwrite the edge pieces; in a one-cell area all four land on the
    // same cell and the top-left wins.
    put(buf, r, b, BOTTOM_RIGHT, border_style_);
    put(buf, r, t, TOP_RIGHT, border_style_);
    put(buf, l, b, BOTTOM_LEFT, border_style_);
    put(buf, l, t, TOP_LEFT, border_style_);

    // Titles sit on the border rows, between the two side borders.
    if (area.width <= 2) return;
    // Example: width 20 gives room 18; a bottom title of width 5 starts at l + 14 and ends at l +
    // 18, beside the right border at l + 19. A wider title is cut to room.
    const std::uint16_t room = area.width - 2;
    if (top_left_) set_line(buf, l + 1, t, *top_left_, room, title_style_);
    if (bottom_right_) {
        const std::size_t w = std::min<std::size_t>(bottom_right_->width(), room);
        const auto x = static_cast<std::uint16_t>(l + 1 + room - w);
        set_line(buf, x, b, *bottom_right_, w, title_style_);
    }
}

void Paragraph::render(Rect area, Buffer& buf) const {
    area = area.intersection(buf.area());
    if (block_) {
        block_->render(area, buf);
        area = Block::inner(area);
    }
    if (area.empty()) return;
    for (std::size_t i = 0; i < lines_.size() && i < area.height; ++i)
        set_line(buf, area.x, static_cast<std::uint16_t>(area.y + i), lines_[i], area.width);
}

void Clear::render(Rect area, Buffer& buf) const {
    area = area.intersection(buf.area());
    // Clipping to the buffer first is what keeps every cell(x, y) inside it, as the result is used
    // without a null test.
    for (std::uint16_t y = area.top(); y < area.bottom(); ++y)
        for (std::uint16_t x = area.left(); x < area.right(); ++x) buf.cell(x, y)->reset();
}

std::vector<Rect> split_percent(Rect area, Direction direction,
                                std::span<const std::uint16_t> percents) {
    const bool horizontal = direction == Direction::Horizontal;
    const unsigned total = horizontal ? area.width : area.height;
    std::vector<Rect> out;
    out.reserve(percents.size());
    unsigned sum = 0;
    unsigned start = 0;
    for (std::uint16_t p : percents) {
        sum += p;
        // Edges come from the running sum, not each share alone, so rounding never builds up:
        // width 10 with 33, 33, 34 gives edges 3, 7, 10 and lengths 3, 4, 3.
        const double edge = std::round(static_cast<double>(total) * sum / 100.0);
        // Clamping keeps segments in order and inside the area: shares past 100 in total leave
        // later segments empty at the far edge; a total under 100 leaves the rest unassigned.
        const unsigned end = std::clamp(static_cast<unsigned>(edge), start, total);
        const auto len = static_cast<std::uint16_t>(end - start);
        if (horizontal)
            out.push_back(
                Rect{static_cast<std::uint16_t>(area.x + start), area.y, len, area.height});
        else
            out.push_back(
                Rect{area.x, static_cast<std::uint16_t>(area.y + start), area.width, len});
        start = end;
    }
    return out;
}

namespace {

// Dots of one Braille cell: 2 wide, 4 high.
constexpr std::uint8_t BRAILLE_BITS[4][2] = {
    {0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};

// Collects dots for one chart area before drawing; it holds references to the chart's axes, so it
// lives only within one render.
class BrailleGrid {
  public:
    BrailleGrid(Rect area, Axis const& x, Axis const& y)
        : area_(area), cells_(area.area(), 0), x_(x), y_(y) {}

    // Dot position of a data point; none outside the bounds or for values that are not
    // finite numbers.
    [[nodiscard]] std::optional<std::pair<long, long>> dot(double px, double py) const {
        const double left = x_.min, right = x_.max, bottom = y_.min, top = y_.max;
        // Written as a negated test so a NaN coordinate fails; an axis whose max is below its min
        // admits no point.
        if (!(px >= left && px <= right && py >= bottom && py <= top)) return std::nullopt;
        const double w = std::abs(right - left);
        const double h = std::abs(top - bottom);
        if (!(w > 0.0) || !(h > 0.0) || !std::isfinite(w) || !std::isfinite(h)) return std::nullopt;
        // The data range maps onto dots 0 to width*2-1, and rows flip so larger values sit higher:
        // 10 cells wide with x from 0 to 100, x = 50 gives 50*19/100 = 9.5, dot 9.
        const double dx = (px - left) * (area_.width * 2.0 - 1.0) / w;
        const double dy = (top - py) * (area_.height * 4.0 - 1.0) / h;
        if (!std::isfinite(dx) || !std::isfinite(dy)) return std::nullopt;
        return std::pair<long, long>{static_cast<long>(std::max(dx, 0.0)),
                                     static_cast<long>(std::max(dy, 0.0))};
    }

    void paint(long x, long y) {
        // Dots outside the grid are ignored; each dot sets one bit in its cell, chosen by its row
        // among the cell's four and its column among the two.
        if (x < 0 || y < 0 || x >= area_.width * 2L || y >= area_.height * 4L) return;
        cells_[static_cast<std::size_t>((y / 4) * area_.width + x / 2)] |=
            BRAILLE_BITS[y % 4][x % 2];
    }

    void line(std::pair<long, long> a, std::pair<long, long> b) {
        auto [x1, y1] = a;
        auto [x2, y2] = b;
        const long dx = std::abs(x2 - x1);
        const long dy = std::abs(y2 - y1);
        if (dx == 0) {
            for (long y = std::min(y1, y2); y <= std::max(y1, y2); ++y) paint(x1, y);
            return;
        }
        if (dy == 0) {
            for (long x = std::min(x1, x2); x <= std::max(x1, x2); ++x) paint(x, y1);
            return;
        }
        if (dy < dx) {
            // Swapped so the helper always walks x upward; line_low reads a and b, not the
            // unpacked copies.
            if (x1 > x2) std::swap(a, b);
            line_low(a, b);
        } else {
            if (y1 > y2) std::swap(a, b);
            line_high(a, b);
        }
    }

    void draw(Buffer& buf, Color color) const {
        for (std::uint16_t row = 0; row < area_.height; ++row)
            for (std::uint16_t col = 0; col < area_.width; ++col) {
                const std::uint8_t bits = cells_[std::size_t{row} * area_.width + col];
                // Cells without dots keep what the buffer already holds; a marked cell gets U+2800
                // plus its bits and the series colour.
                if (bits == 0) continue;
                if (Cell* c = buf.cell(area_.x + col, area_.y + row)) {
                    c->set_char(0x2800 + bits, 1);
                    c->fg = color;
                }
            }
    }

  private:
    // Bresenham for slopes below 1, stepping x.
    void line_low(std::pair<long, long> a, std::pair<long, long> b) {
        const auto [x1, y1] = a;
        const auto [x2, y2] = b;
        const long dx = x2 - x1;
        const long dy = std::abs(y2 - y1);
        // d tracks twice the error against the ideal line; once it turns positive, y moves one dot
        // toward y2 and the error drops by a full step.
        long d = 2 * dy - dx;
        long y = y1;
        for (long x = x1; x <= x2; ++x) {
            paint(x, y);
            if (d > 0) {
                y += y1 > y2 ? -1 : 1;
                d -= 2 * dx;
            }
            d += 2 * dy;
        }
    }
    // Bresenham for steep slopes, stepping y.
    void line_high(std::pair<long, long> a, std::pair<long, long> b) {
        const auto [x1, y1] = a;
        const auto [x2, y2] = b;
        const long dx = std::abs(x2 - x1);
        const long dy = y2 - y1;
        long d = 2 * dx - dy;
        long x = x1;
        for (long y = y1; y <= y2; ++y) {
            paint(x, y);
            if (d > 0) {
                x += x1 > x2 ? -1 : 1;
                d -= 2 * dy;
            }
            d += 2 * dx;
        }
    }

    Rect area_;
    std::vector<std::uint8_t> cells_;
    const Axis& x_;
    const Axis& y_;
};

}  // namespace

void LineChart::render(Rect area, Buffer& buf) const {
    area = area.intersection(buf.area());
    if (block_) {
        block_->render(area, buf);
        area = Block::inner(area);
    }
    if (area.empty()) return;

    // Layout: labels of the vertical axis at the left (at most a third of the width),
    // then the axis line, then the graph.
    const bool has_y_labels = !y_.labels.empty();
    std::uint16_t x = area.left();
    const std::uint16_t y = area.bottom() - 1;
    const std::uint16_t label_x = x;
    if (has_y_labels) {
        std::size_t widest = 0;
        for (const Span& s : y_.labels) widest = std::max(widest, s.width());
        x = static_cast<std::uint16_t>(x + std::min<std::size_t>(widest, area.width / 3));
    }
    std::optional<std::uint16_t> axis_y;
    // The axis column is added only when at least one column is left for the graph after it.
    if (has_y_labels && x + 1 < area.right()) {
        axis_y = x;
        ++x;
    }
    const Rect graph{x, area.top(), static_cast<std::uint16_t>(area.right() - x),
                     static_cast<std::uint16_t>(y - area.top() + 1)};
    if (graph.empty()) return;

    if (has_y_labels) {
        const std::uint16_t label_width = graph.left() - area.left();
        const std::size_t n = y_.labels.size();
        for (std::size_t i = 0; i < n; ++i) {
            // Labels spread from the bottom row up: on a 10-row graph three labels land 0, 4 and 9
            // rows above the bottom, the middle one from 1*9/2 = 4.
            const std::size_t dy = n > 1 ? i * (graph.height - 1u) / (n - 1) : 0;
            if (dy >= graph.height) continue;
            const auto row = static_cast<std::uint16_t>(graph.bottom() - 1 - dy);
            // label_width includes the axis column when there is one, and the minus one leaves it
            // out: a widest label of 6 puts the axis at offset 6, label_width 7, room 6.
            const std::size_t room = label_width > 0 ? label_width - 1u : 0u;
            const std::size_t w = std::min(room, y_.labels[i].width());
            buf.set_stringn(label_x, row, y_.labels[i].content, w, y_.labels[i].style);
        }
    }
    if (axis_y)
        for (std::uint16_t row = graph.top(); row < graph.bottom(); ++row)
            put(buf, *axis_y, row, VERTICAL, y_.style);

    BrailleGrid grid(graph, x_, y_);
    // Every point inside the axes gets a dot, then each consecutive pair is joined; a pair with
    // either end outside the axes stays unjoined, so the line breaks there.
    for (const auto& [px, py] : points_)
        if (auto d = grid.dot(px, py)) grid.paint(d->first, d->second);
    for (std::size_t i = 1; i < points_.size(); ++i) {
        const auto a = grid.dot(points_[i - 1].first, points_[i - 1].second);
        const auto b = grid.dot(points_[i].first, points_[i].second);
        if (a && b) grid.line(*a, *b);
    }
    grid.draw(buf, color_);
}

}  // namespace tarnwick::term
