/*
 * Checks the terminal Buffer: how set_stringn clips and measures text, how cells hold characters
 * and styles, and the escape bytes that diff and full_repaint emit. The Diff table builds both
 * screens with from_rows and compares diff's output, with colours on, against exact bytes.
 */
#include "term/buffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/param_case_name.hpp"

namespace tarnwick::term {
namespace {

using Rows = std::vector<std::string>;

TEST(Buffer, StringsAreClippedToTheGridAndTheWidth) {
    Buffer buf(Rect{0, 0, 6, 2});
    // set_stringn returns the column after the last cell it filled. Here that is 2 + 4 = 6 when
    // the grid's edge stops it, and 0 + 3 = 3 when the width limit does. Rows or columns outside
    // the grid write nothing.
    EXPECT_EQ(buf.set_stringn(2, 0, "abcdef", 100, {}), 6);
    EXPECT_EQ(buf.set_stringn(0, 1, "abcdef", 3, {}), 3);
    buf.set_stringn(0, 2, "off the grid", 100, {});
    buf.set_stringn(9, 0, "right of it", 100, {});
    EXPECT_EQ(buf.rows(), (Rows{"  abcd", "abc   "}));
}

TEST(Buffer, ControlAndZeroWidthCharactersAreNeverDrawn) {
    Buffer buf(Rect{0, 0, 8, 1});
    buf.set_stringn(0, 0,
                    "a\x1b[2Jb\tc\xcc\x81"
                    "d",
                    100, {});
    // ESC, the tab and the zero-width pair vanish, but '[2J' is printable and stays, so seven
    // characters and one blank fill the eight cells.
    EXPECT_EQ(buf.rows(), (Rows{"a[2Jbcd "}));
}

// A surrogate (0xD800) and a value past the Unicode range (0x110000) are not encoded as they are;
// both give the same three bytes.
TEST(Buffer, ACellSetFromACodePointHoldsItsUtf8Form) {
    const std::pair<char32_t, std::string> cases[] = {
        {U'a', "a"},
        {0xE9, "\xc3\xa9"},
        {0x2800 + 0x47, "\xe2\xa1\x87"},  // a Braille dot pattern, as the chart draws
        {0x1F600, "\xf0\x9f\x98\x80"},
        {0xD800, "\xef\xbf\xbd"},
        {0x110000, "\xef\xbf\xbd"},
    };
    for (const auto& [c, text] : cases) {
        Cell cell;
        cell.set_char(c, 1);
        EXPECT_EQ(cell.text(), text) << std::hex << static_cast<std::uint32_t>(c);
    }
}

TEST(Buffer, WideCharactersTakeTwoCellsAndNeverHalfOne) {
    Buffer buf(Rect{0, 0, 5, 2});
    buf.set_stringn(0, 0, "日本x", 100, {});
    buf.set_stringn(0, 1, "x日本", 4, {});  // the second one would need a fifth cell
    EXPECT_EQ(buf.rows(), (Rows{"日本x", "x日  "}));
    // Cell 1 is the right half of 日, and skip marks it as covered by the wide character in cell 0.
    EXPECT_TRUE(buf.cell(1, 0)->skip);
}

TEST(Buffer, StylesPatchTheCells) {
    Buffer buf(Rect{0, 0, 3, 1});
    buf.set_stringn(0, 0, "abc", 3, Style::fg_of(Color::Red));
    // The rectangle reaches past the 3-cell grid and is clipped. It patches only what the style
    // sets, so the red from set_stringn stays and bold lands on cells 1 and 2 alone.
    buf.set_style(Rect{1, 0, 5, 1}, Style{}.bold());
    EXPECT_EQ(buf.cell(0, 0)->fg, Color::Red);
    EXPECT_EQ(buf.cell(0, 0)->modifiers, MOD_NONE);
    EXPECT_EQ(buf.cell(2, 0)->fg, Color::Red);
    EXPECT_EQ(buf.cell(2, 0)->modifiers, MOD_BOLD);
}

// The grid is as wide as the first row's display width, so every row must match it ("日本d" is 5
// columns). The limit of 1000 never cuts a row.
Buffer from_rows(const Rows& rows, Style style = {}) {
    Buffer buf(Rect{0, 0, static_cast<std::uint16_t>(text_width(rows[0])),
                    static_cast<std::uint16_t>(rows.size())});
    for (std::size_t y = 0; y < rows.size(); ++y)
        buf.set_stringn(0, static_cast<std::uint16_t>(y), rows[y], 1000, style);
    return buf;
}

struct DiffCase {
    const char* what;
    Rows prev;
    Rows next;
    std::string bytes;
};

class Diff : public ::testing::TestWithParam<DiffCase> {};

TEST_P(Diff, WritesOnlyTheChangedCells) {
    const DiffCase& c = GetParam();
    EXPECT_EQ(diff(from_rows(c.prev), from_rows(c.next), true), c.bytes) << c.what;
}

// Cursor moves are 1-based row;column, so the changed cell at x 1, y 1 gives ESC[2;2H. Unchanged
// cells between changes force a new move, as for X at column 1 and Y at column 4 of "XbcY". The
// default style is set once as ESC[0m and a reset ends the output. A size change clears and
// repaints the whole screen.
INSTANTIATE_TEST_SUITE_P(
    Table, Diff,
    ::testing::Values(DiffCase{"no change writes nothing", {"abc", "def"}, {"abc", "def"}, ""},
                      DiffCase{
                          "one cell", {"abc", "def"}, {"abc", "dXf"}, "\x1b[2;2H\x1b[0mX\x1b[0m"},
                      DiffCase{"adjacent cells share one cursor move",
                               {"abcd"},
                               {"aXYd"},
                               "\x1b[1;2H\x1b[0mXY\x1b[0m"},
                      DiffCase{"separate runs move the cursor again",
                               {"abcd"},
                               {"Xbc"
                                "Y"},
                               "\x1b[1;1H\x1b[0mX\x1b[1;4HY\x1b[0m"},
                      DiffCase{"a wide character replacing two cells",
                               {"abcd"},
                               {"a日d"},
                               "\x1b[1;2H\x1b[0m日\x1b[0m"},
                      DiffCase{"a wide character left for narrow ones",
                               {"a日d"},
                               {"axyd"},
                               "\x1b[1;2H\x1b[0mxy\x1b[0m"},
                      DiffCase{"unchanged rows with wide characters around changed ones",
                               {"日本d", "abcd", "x日y", "abcd"},
                               {"日本d", "a日d", "x日y", "abcZ"},
                               "\x1b[2;2H\x1b[0m日\x1b[4;4HZ\x1b[0m"},
                      DiffCase{"a wide character at a row's end left for narrow ones",
                               {"ab日", "cdef"},
                               {"abxy", "cdef"},
                               "\x1b[1;3H\x1b[0mxy\x1b[0m"},
                      DiffCase{"a differently sized screen is repainted whole",
                               {"ab"},
                               {"abc"},
                               "\x1b[0m\x1b[2J\x1b[1;1H\x1b[0mabc\x1b[0m"}),
    [](const auto& info) { return param_case_name(info.index, info.param.what); });

TEST(Diff, ColoursAndModifiersAndNoColor) {
    Buffer prev(Rect{0, 0, 4, 1});
    Buffer next = prev;
    next.set_stringn(0, 0, "ab", 2, Style::fg_of(Color::Green).bold());
    next.set_stringn(2, 0, "c", 1, Style::fg_of(Color::DarkGray));
    // Each SGR starts from 0, so a style is set whole rather than layered on the previous one. A
    // new SGR appears only where the style changes, between "ab" and "c".
    EXPECT_EQ(diff(prev, next, true), "\x1b[1;1H\x1b[0;1;32mab\x1b[0;90mc\x1b[0m");
    // Without colours the modifiers stay and no colour code is written.
    EXPECT_EQ(diff(prev, next, false), "\x1b[1;1H\x1b[0;1mab\x1b[0mc\x1b[0m");
}

TEST(Diff, OnlyAStyleChangeIsAChange) {
    Buffer prev = from_rows({"ab"});
    Buffer next = from_rows({"ab"});
    next.set_style(Rect{1, 0, 1, 1}, Style::fg_of(Color::Red));
    // The text is the same and only the colour of cell 1 differs, yet b is rewritten with its new
    // style.
    EXPECT_EQ(diff(prev, next, true), "\x1b[1;2H\x1b[0;31mb\x1b[0m");
}

// Blank cells are not written; the cursor jumps over them, to row 2, column 3 for b.
TEST(Diff, FullRepaintSkipsBlankCells) {
    EXPECT_EQ(full_repaint(from_rows({"a  ", "  b"}), true),
              "\x1b[0m\x1b[2J\x1b[1;1H\x1b[0ma\x1b[2;3Hb\x1b[0m");
}

}  // namespace
}  // namespace tarnwick::term
