#pragma once

// Immediate-mode widgets: each draws into a Buffer inside its area, clipped.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "term/buffer.hpp"
#include "term/geometry.hpp"
#include "term/text.hpp"

namespace tarnwick::term {

// A box with plain single-line borders on all four sides and optional titles.
class Block {
  public:
    [[nodiscard]] Block border_style(Style s) const {
        Block b = *this;
        b.border_style_ = s;
        return b;
    }
    [[nodiscard]] Block title_style(Style s) const {
        Block b = *this;
        b.title_style_ = s;
        return b;
    }
    [[nodiscard]] Block title_top_left(Line title) const {
        Block b = *this;
        b.top_left_ = std::move(title);
        return b;
    }
    [[nodiscard]] Block title_bottom_right(Line title) const {
        Block b = *this;
        b.bottom_right_ = std::move(title);
        return b;
    }

    // The area inside the borders.
    [[nodiscard]] static Rect inner(Rect area) { return area.inner(1); }
    void render(Rect area, Buffer& buf) const;

  private:
    Style border_style_;
    Style title_style_;
    std::optional<Line> top_left_;
    std::optional<Line> bottom_right_;
};

// Left-aligned lines, no wrapping: a line wider than the area is cut, lines below it dropped.
class Paragraph {
  public:
    explicit Paragraph(std::vector<Line> lines) : lines_(std::move(lines)) {}
    [[nodiscard]] Paragraph block(Block b) const {
        Paragraph p = *this;
        p.block_ = std::move(b);
        return p;
    }
    void render(Rect area, Buffer& buf) const;

  private:
    std::vector<Line> lines_;
    std::optional<Block> block_;
};

// Blanks every cell of the area and drops its style.
struct Clear {
    void render(Rect area, Buffer& buf) const;
};

enum class Direction { Horizontal, Vertical };

// Splits `area` by percentages; segment edges are rounded to the nearest cell.
[[nodiscard]] std::vector<Rect> split_percent(Rect area, Direction direction,
                                              std::span<const std::uint16_t> percents);

struct Axis {
    Style style;
    double min = 0.0;
    double max = 0.0;
    std::vector<Span> labels;  // spread evenly from the low end to the high end
};

// A line chart of one data series drawn with Braille dots, a vertical axis with its labels
// at the left when labels are given, inside an optional block.
class LineChart {
  public:
    LineChart(std::vector<std::pair<double, double>> points, Color color)
        : points_(std::move(points)), color_(color) {}
    [[nodiscard]] LineChart block(Block b) const {
        LineChart c = *this;
        c.block_ = std::move(b);
        return c;
    }
    [[nodiscard]] LineChart x_axis(Axis a) const {
        LineChart c = *this;
        c.x_ = std::move(a);
        return c;
    }
    [[nodiscard]] LineChart y_axis(Axis a) const {
        LineChart c = *this;
        c.y_ = std::move(a);
        return c;
    }
    void render(Rect area, Buffer& buf) const;

  private:
    std::vector<std::pair<double, double>> points_;
    Color color_;
    std::optional<Block> block_;
    Axis x_;
    Axis y_;
};

}  // namespace tarnwick::term
