/*
 * Checks widgets rendering into a Buffer: Block borders and titles with their styles, Paragraph
 * text cut to the block's inner area, LineChart axes, labels and braille line, Clear, and the
 * rounding done by split_percent. The tests compare buffer rows as strings, and single cells by
 * text, colour and modifiers. Two tests render into areas that lie outside the buffer or barely
 * fit inside it. They check that no cell outside the area changes, so drawing is clipped to both
 * the area and the buffer.
 */
#include "term/widgets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/param_case_name.hpp"

namespace tarnwick::term {
namespace {

using Rows = std::vector<std::string>;

// The 12x4 box puts " Top " at x=1, right after the corner, and ends " v1 " at x=10, just before
// the bottom-right corner.
TEST(Block, BordersAndTitlesWithTheirStyles) {
    Buffer buf(Rect{0, 0, 12, 4});
    Block()
        .border_style(Style::fg_of(Color::Gray))
        .title_style(Style::fg_of(Color::White).bold())
        .title_top_left(Line(" Top "))
        .title_bottom_right(Line(Span(" v1 ", Color::DarkGray)))
        .render(buf.area(), buf);
    EXPECT_EQ(buf.rows(), (Rows{"┌ Top ─────┐", "│          │", "│          │", "└────── v1 ┘"}));
    EXPECT_EQ(buf.cell(0, 0)->fg, Color::Gray);
    // Cell (2,0) holds the 'T' of " Top ", styled by the title style.
    EXPECT_EQ(buf.cell(2, 0)->fg, Color::White);
    EXPECT_EQ(buf.cell(2, 0)->modifiers, MOD_BOLD);
    // Cell (9,3) is the '1' of " v1 ": the span's colour overrides the title style's foreground,
    // while the title style's bold is kept.
    EXPECT_EQ(buf.cell(9, 3)->fg, Color::DarkGray);  // its own colour, still bold
    EXPECT_EQ(buf.cell(9, 3)->modifiers, MOD_BOLD);
    EXPECT_EQ(buf.cell(11, 3)->fg, Color::Gray);
}

TEST(Block, TitlesAreCutBetweenTheSideBorders) {
    Buffer buf(Rect{0, 0, 6, 2});
    // Six columns leave four between the side borders, so " Long title " becomes " Lon".
    Block().title_top_left(Line(" Long title ")).render(buf.area(), buf);
    EXPECT_EQ(buf.rows(), (Rows{"┌ Lon┐", "└────┘"}));
}

TEST(Paragraph, LinesAreCutAndDroppedInsideTheBlock) {
    Buffer buf(Rect{0, 0, 7, 4});
    // The block leaves 5x2 inside the 7x4 buffer: "abcdefgh" is cut to five characters, and the
    // third line has no row left.
    Paragraph({Line("abcdefgh"), Line(std::vector<Span>{Span("x", Color::Red), Span("yz")}),
               Line("dropped")})
        .block(Block())
        .render(buf.area(), buf);
    EXPECT_EQ(buf.rows(), (Rows{"┌─────┐", "│abcde│", "│xyz  │", "└─────┘"}));
    EXPECT_EQ(buf.cell(1, 2)->fg, Color::Red);
    // 'y' comes from a span with no colour, so it keeps the reset colour rather than taking the
    // red of the span before it.
    EXPECT_EQ(buf.cell(2, 2)->fg, Color::Reset);
}

TEST(Widgets, AreasOutsideTheBufferChangeNothing) {
    Buffer buf(Rect{0, 0, 4, 2});
    // Buffer copies compare cell by cell, so a write to any cell would break the equality below.
    const Buffer before = buf;
    const Rect outside{10, 10, 5, 5};
    Block().render(outside, buf);
    Paragraph({Line("x")}).block(Block()).render(outside, buf);
    LineChart({{0, 1}}, Color::Cyan).block(Block()).render(outside, buf);
    Clear{}.render(outside, buf);
    EXPECT_EQ(buf, before);
}

// Each widget in every area up to 3x3, inside a buffer one cell larger on every side:
// nothing is drawn outside the area, an area with room for a border shows its corners, and
// the 3x3 one also what is inside.
TEST(Widgets, TinyAreasDoNotBreak) {
    struct Widget {
        const char* name;
        void (*render)(Rect, Buffer&);
        Rows at_3x3;
    };
    const Widget widgets[] = {
        {"paragraph",
         [](Rect r, Buffer& buf) {
             Paragraph({Line("abc")}).block(Block().title_top_left(Line("t"))).render(r, buf);
         },
         {"     ", " ┌t┐ ", " │a│ ", " └─┘ ", "     "}},
        {"line chart",
         [](Rect r, Buffer& buf) {
             LineChart({{0, 1}, {1, 2}}, Color::Cyan)
                 .block(Block())
                 .y_axis(Axis{{}, 0, 3, {Span("0"), Span("3")}})
                 .x_axis(Axis{{}, 0, 1, {}})
                 .render(r, buf);
         },
         {"     ", " ┌─┐ ", " │⠔│ ", " └─┘ ", "     "}},
    };
    for (const Widget& widget : widgets)
        for (std::uint16_t w = 0; w < 4; ++w)
            for (std::uint16_t h = 0; h < 4; ++h) {
                SCOPED_TRACE(::testing::Message() << widget.name << " in " << w << "x" << h);
                // The 5x5 buffer leaves a one-cell margin around an area at (1,1) of up to 3x3, so
                // a write past any edge of the area lands in a cell checked below.
                Buffer buf(Rect{0, 0, 5, 5});
                const Buffer blank = buf;
                const Rect r{1, 1, w, h};
                widget.render(r, buf);
                for (std::uint16_t y = 0; y < 5; ++y) {
                    for (std::uint16_t x = 0; x < 5; ++x) {
                        // Only cells outside the area are compared; what is drawn inside depends
                        // on the widget.
                        if (r.contains(x, y)) continue;
                        ASSERT_EQ(*buf.cell(x, y), *blank.cell(x, y))
                            << "drawn outside the area at (" << x << ", " << y << ")";
                    }
                }
                // A border needs two cells each way, so areas narrower or shorter than 2 are
                // checked only for staying inside.
                if (w < 2 || h < 2) continue;
                // right() and bottom() are one past the last cell, hence the -1.
                const std::uint16_t right = r.right() - 1, bottom = r.bottom() - 1;
                EXPECT_EQ(buf.cell(r.x, r.y)->text(), "┌");
                EXPECT_EQ(buf.cell(right, r.y)->text(), "┐");
                EXPECT_EQ(buf.cell(r.x, bottom)->text(), "└");
                EXPECT_EQ(buf.cell(right, bottom)->text(), "┘");
                if (w == 3 && h == 3) {
                    EXPECT_EQ(buf.rows(), widget.at_3x3);
                }
            }
}

TEST(Clear, BlanksAndUnstyles) {
    Buffer buf(Rect{0, 0, 3, 1});
    buf.set_stringn(0, 0, "abc", 3, Style::fg_of(Color::Red));
    Clear{}.render(Rect{1, 0, 1, 1}, buf);
    // Clearing the middle cell replaces it with a default Cell, dropping both its letter and its
    // red style, while its neighbours keep theirs.
    EXPECT_EQ(buf.rows(), (Rows{"a c"}));
    EXPECT_EQ(*buf.cell(1, 0), Cell{});
}

struct SplitCase {
    Direction direction;
    Rect area;
    std::vector<std::uint16_t> percents;
    std::vector<Rect> expected;
};

class SplitPercent : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitPercent, EdgesRoundToTheNearestCell) {
    const SplitCase& c = GetParam();
    EXPECT_EQ(split_percent(c.area, c.direction, c.percents), c.expected);
}

// Names each case from its direction, area size and percents, for example "horizontal 80 24 65
// 35", and passes the index along to param_case_name.
std::string split_case_name(const ::testing::TestParamInfo<SplitCase>& info) {
    const auto& c = info.param;
    std::string text = c.direction == Direction::Horizontal ? "horizontal" : "vertical";
    for (auto number : {c.area.width, c.area.height})
        text.append(" ").append(std::to_string(number));
    for (auto percent : c.percents) text.append(" ").append(std::to_string(percent));
    return param_case_name(info.index, text);
}

// Rounding examples: 65% of 80 is exactly 52. 65% of 81 is 52.65, rounded to 53, which leaves 28.
// 65% of 1 is 0.65, so the first part takes the only column and the second starts at x=1 with
// width 0. 50% of 23 rows is 11.5, giving 12 rows and then 11 from y=14. A height of 0 gives two
// empty parts at the area's origin.
INSTANTIATE_TEST_SUITE_P(
    Table, SplitPercent,
    ::testing::Values(
        SplitCase{
            Direction::Horizontal, {0, 0, 80, 24}, {65, 35}, {{0, 0, 52, 24}, {52, 0, 28, 24}}},
        SplitCase{Direction::Horizontal, {0, 0, 81, 1}, {65, 35}, {{0, 0, 53, 1}, {53, 0, 28, 1}}},
        SplitCase{Direction::Horizontal, {0, 0, 1, 1}, {65, 35}, {{0, 0, 1, 1}, {1, 0, 0, 1}}},
        SplitCase{Direction::Vertical, {3, 2, 10, 23}, {50, 50}, {{3, 2, 10, 12}, {3, 14, 10, 11}}},
        SplitCase{Direction::Vertical, {0, 0, 5, 0}, {50, 50}, {{0, 0, 5, 0}, {0, 0, 5, 0}}}),
    [](const auto& info) { return split_case_name(info); });

TEST(LineChart, AxisLabelsAndBrailleLine) {
    // 10 x 4 inner area of a 12 x 6 box: labels take 2 columns, the axis one, the graph 7 x 4.
    Buffer buf(Rect{0, 0, 12, 6});
    // The two points are the axis minimum and maximum on both axes, so the line runs from corner
    // to corner of the graph area.
    LineChart({{0, 0}, {1, 4}}, Color::Cyan)
        .block(Block())
        .x_axis(Axis{Style::fg_of(Color::Gray), 0, 1, {}})
        .y_axis(Axis{
            Style::fg_of(Color::Gray), 0, 4, {Span("lo", Color::Gray), Span("hi", Color::Gray)}})
        .render(buf.area(), buf);
    const Rows rows = buf.rows();
    // "│" is 3 bytes in UTF-8, so the first 8 bytes cover the left border, the two-column label
    // and the axis.
    EXPECT_EQ(rows[1].substr(0, 8), "│hi│");
    EXPECT_EQ(rows[4].substr(0, 8), "│lo│");
    EXPECT_EQ(buf.cell(3, 2)->text(), "│");
    EXPECT_EQ(buf.cell(3, 2)->fg, Color::Gray);
    // The line runs from the bottom-left dot to the top-right dot.
    EXPECT_EQ(buf.cell(4, 4)->text(), "⡠");
    EXPECT_EQ(buf.cell(4, 4)->fg, Color::Cyan);
    EXPECT_EQ(buf.cell(10, 1)->text(), "⠊");
    // The bottom-right cell of the graph lies off the line and stays blank.
    EXPECT_EQ(buf.cell(10, 4)->text(), " ");
}

TEST(LineChart, PointsThatAreNotFiniteAreSkipped) {
    Buffer buf(Rect{0, 0, 6, 3});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Only (0.5, 1) is finite; with no block and no labels, the test expects it to be the only
    // non-blank cell.
    LineChart({{0, nan}, {1, inf}, {0.5, 1}}, Color::Cyan)
        .x_axis(Axis{{}, 0, 1, {}})
        .y_axis(Axis{{}, 0, 2, {}})
        .render(buf.area(), buf);
    int dots = 0;
    for (const Cell& c : buf.cells()) dots += c.text() != " ";
    EXPECT_EQ(dots, 1);
}

}  // namespace
}  // namespace tarnwick::term
