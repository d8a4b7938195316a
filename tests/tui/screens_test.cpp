// Whole screens compared with golden files (text and colours), and the pieces whose
// colour rules are easier to read as tables.

#include <gtest/gtest.h>

#include <deque>
#include <limits>

#include "core/utf8.hpp"
#include "tui/panels.hpp"
#include "tui/tui_fixture.hpp"

namespace tarnwick {
namespace {

using term::Buffer;
using term::Color;
using term::Rect;
using testing::add_row;
using testing::cut;
using testing::draw;
using testing::expect_golden;
using testing::make_state;
using testing::row;

// One empty book drawn twice, once connected and once disconnected, each compared against its own
// golden screen.
TEST(Screens, EmptyBookConnectedAndDisconnected) {
    expect_golden(draw(make_state("AAPL", true)), "empty_connected");
    expect_golden(draw(make_state("AAPL", false)), "empty_disconnected");
}

// Three bids share 150.25 and two asks share 150.30, so the ladder must aggregate those levels and
// list their contributors. An empty name, an over-long name and the price 0.5 (printed with four
// decimals) exercise the label and price rules.
void fill_book(FeedState& s) {
    add_row(s, BookSide::Bid, 0, 150.25, 300, "ARCA");
    add_row(s, BookSide::Bid, 1, 150.25, 200, "");
    add_row(s, BookSide::Bid, 2, 150.25, 100, "NSDQ");
    add_row(s, BookSide::Bid, 3, 150.20, 1000, "IEX");
    add_row(s, BookSide::Bid, 4, 0.5, 25, "LONGNAME");
    add_row(s, BookSide::Ask, 0, 150.30, 250, "EDGX");
    add_row(s, BookSide::Ask, 1, 150.30, 50, "BATS");
    add_row(s, BookSide::Ask, 2, 150.35, 400, "");
}

// Sets every optional panel value: contract, depth status, volume, VWAP, and LULD shown and active
// with both limits. One 100x30 golden screen then covers every header line these values add.
TEST(Screens, BookWithLevelsAndContributors) {
    FeedState s = make_state();
    fill_book(s);
    s.contract->value = ContractSummary{"Apple Inc", "Technology", "Computers"};
    s.depth_status->value = "market depth limited";
    s.volume->value = 1'234'567;
    s.vwap->value = 150.27;
    s.show_luld->store(true);
    s.luld_active->store(true);
    s.limit_up->value = 165.5;
    s.limit_down->value = 135.25;
    expect_golden(draw(s, 100, 30), "book_levels");
}

// Bid above ask. The spread is ask minus bid, 9.75 - 10.50 = -0.75, and a value below one prints
// with four decimals, giving $-0.7500. Updates: 2 counts the two inserts.
TEST(Screens, CrossedBookAndOneSidedBook) {
    FeedState crossed = make_state("XYZ");
    add_row(crossed, BookSide::Bid, 0, 10.50, 100);
    add_row(crossed, BookSide::Ask, 0, 9.75, 100);
    const Buffer b = draw(crossed, 100, 12);
    EXPECT_EQ(cut(row(b, 1), 0, 55), "│ XYZ L2 | Depth: 10 | Spread: $-0.7500 | Updates: 2   ");
    expect_golden(b, "crossed_book");

    // With only a bid there is no spread, so the header shows -- in its place.
    FeedState bids_only = make_state("XYZ");
    add_row(bids_only, BookSide::Bid, 0, 10.50, 100);
    const Buffer one = draw(bids_only, 100, 12);
    EXPECT_NE(row(one, 1).find("| Spread: -- |"), std::string::npos);
    // The ask half of the ladder row is left blank.
    EXPECT_EQ(cut(row(one, 6), 0, 63), "│      100 ██████████    10.50 │ " + std::string(30, ' '));
}

// The disconnected status replaces the header's usual fields. The metrics line (row 2) and the
// ladder (row 6) are still drawn because the book has rows.
TEST(Screens, DisconnectedWithRowsStillShowsMetricsAndLadder) {
    FeedState s = make_state("XYZ", false);
    add_row(s, BookSide::Bid, 0, 10.50, 100);
    const Buffer b = draw(s);
    EXPECT_NE(row(b, 1).find("XYZ L2 | DISCONNECTED"), std::string::npos);
    EXPECT_NE(row(b, 2).find(" Pressure: "), std::string::npos);
    EXPECT_NE(row(b, 6).find("10.50"), std::string::npos);
}

// A spread of 0.75 is below one and gets four decimals, while 1.50 gets two. These follow the same
// thresholds as price_text.
TEST(Screens, SpreadPriceTexts) {
    for (auto [ask, text] :
         {std::pair{10.75, "Spread: $0.7500"}, std::pair{11.5, "Spread: $1.50"}}) {
        FeedState s = make_state("S");
        add_row(s, BookSide::Bid, 0, 10.0, 1);
        add_row(s, BookSide::Ask, 0, ask, 1);
        EXPECT_NE(row(draw(s), 1).find(text), std::string::npos) << text;
    }
}

// Colours of the metrics line's value pieces, found by their text.
struct MetricsCase {
    // Passed straight to render_book. From the cases, its fields in order are a flag (false prints
    // Z as --), Z, pressure, the three cumulative values, and the two tick counts.
    MetricsSnapshot snap;
    std::string text;    // the line inside the border, trimmed right
    // Letters as produced by color_rows: a gray, w white, g green, r red.
    std::string colors;  // letter per cell of `text`
};

TEST(Panels, MetricsLineTextsAndColours) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The colour rules these rows encode are as follows. Pressure is green above 1, red below 1,
    // and white at exactly 1 or NaN. Z turns coloured only beyond ±0.5, so 0.50 stays white while
    // 0.51 is green. Cumulative values are green or red by sign, and -0.0 prints as +0.0 in white.
    // The first tick count is always green and the second always red.
    const std::vector<MetricsCase> cases{
        {MetricsSnapshot{false, 0, 1.0, 0, 0, 0, 0, 0},
         " Pressure: 1.00  Z: --  Cum100/20/5: +0.0/+0.0/+0.0  Ticks: 0/0",
         "aaaaaaaaaaawwwwaaaaawwaaaaaaaaaaaaaaawwwwawwwwawwwwaaaaaaaaagar"},
        {MetricsSnapshot{true, 0.0, 1.2, 12.3, -4.5, -0.0, 7, 3},
         " Pressure: 1.20  Z: +0.00  Cum100/20/5: +12.3/-4.5/+0.0  Ticks: 7/3",
         "aaaaaaaaaaaggggaaaaawwwwwaaaaaaaaaaaaaaagggggarrrrawwwwaaaaaaaaagar"},
        {MetricsSnapshot{true, 0.5, 0.8, 0, 0, 0, 0, 0},
         " Pressure: 0.80  Z: +0.50  Cum100/20/5: +0.0/+0.0/+0.0  Ticks: 0/0",
         "aaaaaaaaaaarrrraaaaawwwwwaaaaaaaaaaaaaaawwwwawwwwawwwwaaaaaaaaagar"},
        {MetricsSnapshot{true, 0.51, 1.0, 0, 0, 0, 0, 0},
         " Pressure: 1.00  Z: +0.51  Cum100/20/5: +0.0/+0.0/+0.0  Ticks: 0/0",
         "aaaaaaaaaaawwwwaaaaagggggaaaaaaaaaaaaaaawwwwawwwwawwwwaaaaaaaaagar"},
        {MetricsSnapshot{true, -0.51, nan, nan, 0, 0, 0, 0},
         " Pressure: nan  Z: -0.51  Cum100/20/5: nan/+0.0/+0.0  Ticks: 0/0",
         "aaaaaaaaaaawwwaaaaarrrrraaaaaaaaaaaaaaawwwawwwwawwwwaaaaaaaaagar"},
    };
    // Only the book panel is rendered here, and the snapshot is passed in directly, so the colours
    // depend on c.snap and not on computed metrics.
    for (const MetricsCase& c : cases) {
        FeedState s = make_state();
        add_row(s, BookSide::Bid, 0, 10.0, 1);
        Buffer buf(Rect{0, 0, 90, 12});
        const auto bids = aggregate_levels(s.book->value.bids, 10, LevelOrder::HighestFirst);
        const std::optional<ContractSummary> none;
        render_book(
            buf, buf.area(),
            BookView{
                s.book->value, 10, true, bids, {}, c.snap, 0, 0, none, 0, 0, false, false, ""});
        // Row 2 is the metrics line, and starting the cut at cell 1 skips the left border.
        const std::string text = cut(row(buf, 2), 1, c.text.size());
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(testing::color_rows(buf)[2].substr(1, c.colors.size()), c.colors) << c.text;
    }
}

// Volume prints exactly below 1,000, as whole thousands with K, and as millions with one decimal
// and M. A zero volume drops the line. The LULD line appears only when shown, and it shows prices
// only when LULD is active and both limits are non-zero; otherwise it reads connecting....
TEST(Panels, VolumeAndLuldLines) {
    struct Case {
        double volume, vwap, up, down;
        bool active, show;
        std::vector<std::string> lines;  // the lines after the header, trimmed to their text
    };
    const std::vector<Case> cases{
        {1'234'567, 150.5, 0, 0, false, false, {" Vol: 1.2M  VWAP: 150.50"}},
        {12'345, 0.5, 0, 0, false, false, {" Vol: 12K  VWAP: 0.5000"}},
        {999, 0, 0, 0, false, false, {" Vol: 999  VWAP: 0.0000"}},
        {0, 0, 0, 0, false, false, {}},
        {0, 0, 10, 9, true, true, {" LULD: ▲10.00 / ▼9.00"}},
        {0, 0, 10, 0, true, true, {" LULD: connecting..."}},
        {0, 0, 10, 9, false, true, {" LULD: connecting..."}},
    };
    for (const Case& c : cases) {
        FeedState s = make_state();
        s.volume->value = c.volume;
        s.vwap->value = c.vwap;
        s.limit_up->value = c.up;
        s.limit_down->value = c.down;
        s.luld_active->store(c.active);
        s.show_luld->store(c.show);
        const Buffer b = draw(s, 120, 20);
        // Extra lines start on row 2, directly under the header. Code points are counted because
        // the LULD arrows are multi-byte but one cell wide.
        for (std::size_t i = 0; i < c.lines.size(); ++i)
            EXPECT_EQ(cut(row(b, static_cast<std::uint16_t>(2 + i)), 1,
                          utf8::code_point_count(c.lines[i])),
                      c.lines[i]);
        // An empty line follows, then the ladder header.
        EXPECT_EQ(cut(row(b, static_cast<std::uint16_t>(3 + c.lines.size())), 1, 9), "     Size");
    }
    // Colour check for the full LULD line: the 7-cell label is gray, ▲10.00 is magenta, the
    // separator is gray and ▼9.00 is magenta.
    FeedState s = make_state();
    s.show_luld->store(true);
    s.luld_active->store(true);
    s.limit_up->value = 10;
    s.limit_down->value = 9;
    const auto colors = testing::color_rows(draw(s, 120, 20))[2];
    EXPECT_EQ(colors.substr(1, 21), "aaaaaaammmmmmaaammmmm");
}

// Bar length scales with the largest level on either side, where 100 fills 10 cells. The
// aggregated 20 at 11.00 therefore gets 2 cells and 25 gets 3. The two 10-lot asks are listed
// under their level, with the named one in brackets and the unnamed one labelled L1.
TEST(Panels, BarLengthsAndContributorLines) {
    FeedState s = make_state();
    add_row(s, BookSide::Bid, 0, 10.0, 100);
    add_row(s, BookSide::Bid, 1, 9.0, 25);
    add_row(s, BookSide::Ask, 0, 11.0, 10, "A");
    add_row(s, BookSide::Ask, 1, 11.0, 10, "");
    add_row(s, BookSide::Bid, 2, 10.0, 0, "ignored");  // size 0 removes nothing here
    const Buffer b = draw(s, 100, 20);
    EXPECT_EQ(cut(row(b, 6), 1, 59), "      100 ██████████    10.00 │ 11.00    ██         20     ");
    EXPECT_EQ(cut(row(b, 7), 1, 59), "                              │               [A   ] 10    ");
    EXPECT_EQ(cut(row(b, 8), 1, 59), "                              │               [L1  ] 10    ");
    EXPECT_EQ(cut(row(b, 9), 1, 59), "       25        ███     9.00 │                            ");
}

// The neighbouring prices rise, fall, or change by less than a cent, so the golden file captures
// the colour each move gets.
TEST(Tape, MoveColoursRowBudgetAndOrder) {
    FeedState s = make_state();
    for (double p : {10.00, 10.000005, 10.01, 9.99})
        s.trade_tape->value.push_back(TradePrint{"09:30:01", "NYSE", p, 100});
    Buffer buf(Rect{0, 0, 40, 10});
    render_tape(buf, buf.area(), s.trade_tape->value);
    expect_golden(buf, "tape_colours");
    // Height 6 shows only the newest; 5 shows none.
    for (auto [h, trades] : {std::pair{6, 1}, std::pair{5, 0}, std::pair{3, 0}}) {
        Buffer small(Rect{0, 0, 40, static_cast<std::uint16_t>(h)});
        render_tape(small, small.area(), s.trade_tape->value);
        int shown = 0;
        // Counts the rows carrying a print's timestamp, which is the number of prints that fit.
        for (const auto& r : small.rows()) shown += r.find("09:30:01") != std::string::npos;
        EXPECT_EQ(shown, trades) << h;
        if (trades == 1) {
            // Newest first: with room for one print, it is the last pushed, 9.99, on the first
            // print row.
            EXPECT_NE(row(small, 3).find("9.99"), std::string::npos);
        }
    }
}

// Prints are listed newest first, so t2 is on row 3 and t1 below it. t2 at 0.5 is lower than the
// 5.0 before it and is red, while t1 has nothing older to compare with and stays white.
TEST(Tape, OldestInQueueIsWhiteAndWideFieldsShiftTheLine) {
    std::deque<TradePrint> tape{{"t1", "X", 5.0, 123456789}, {"t2", "Y", 0.5, 1}};
    Buffer buf(Rect{0, 0, 50, 8});
    render_tape(buf, buf.area(), tape);
    const auto colors = testing::color_rows(buf);
    // The nine-digit size in the t1 row widens its column instead of being cut, pushing the venue
    // two cells right of where Y sits.
    EXPECT_EQ(row(buf, 3), "│ t2   0.5000       1  Y                         │");
    EXPECT_EQ(colors[3].substr(1, 3), "rrr");
    EXPECT_EQ(row(buf, 4), "│ t1     5.00 123456789  X                       │");
    EXPECT_EQ(colors[4].substr(1, 3), "www");
}

// Four chart states, each against its own golden screen: empty history (waiting), a single price,
// flat prices with no range, and a varying line.
TEST(Chart, WaitingOnePriceAndEqualPrices) {
    FeedState s = make_state();
    s.show_chart->store(true);
    expect_golden(draw(s), "chart_waiting");
    s.price_history->value = {150.0};
    expect_golden(draw(s), "chart_one_price");
    s.price_history->value = {0.5, 0.5, 0.5};
    expect_golden(draw(s), "chart_equal_prices");
    s.price_history->value = {10, 11, 12, 11, 10, 9, 8, 12, 13, 11};
    expect_golden(draw(s), "chart_line");
}

// Each point is (index, price) in history order, and an empty history yields no points.
TEST(Chart, PointsFollowTheHistory) {
    EXPECT_EQ(price_chart_points({3.0, 1.5, 2.0}),
              (std::vector<std::pair<double, double>>{{0, 3.0}, {1, 1.5}, {2, 2.0}}));
    EXPECT_TRUE(price_chart_points({}).empty());
}

// Whatever the prices, the chart stays inside its border: the rest of the screen, the
// border and title included, is drawn as for plain prices; a NaN takes no part in the bounds.
TEST(Chart, PricesThatAreNotNumbersDoNotBreakIt) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Inside the chart's border on an 80x24 screen (the upper half of the right column).
    const Rect inside{53, 1, 26, 10};
    // Reference screen with two plain prices. Every cell outside the chart's interior must match
    // it exactly.
    FeedState plain = make_state();
    plain.show_chart->store(true);
    plain.price_history->value = {10, 11};
    const Buffer expected = draw(plain);
    struct Case {
        const char* what;
        std::deque<double> history;
        const char* lowest;  // the label of the lowest price, when there is one
    };
    // With NaN and infinity mixed in, the lowest label is still 10.00, so the NaN values are left
    // out of the bounds. With only NaN there is no label to check.
    const Case cases[] = {
        {"NaN and infinity among prices", {nan, 10, inf, nan, 11}, "10.00"},
        {"only NaN", {nan, nan}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FeedState s = make_state();
        s.show_chart->store(true);
        s.price_history->value = c.history;
        const Buffer b = draw(s);
        for (std::uint16_t y = 0; y < 24; ++y) {
            for (std::uint16_t x = 0; x < 80; ++x) {
                if (inside.contains(x, y)) continue;
                ASSERT_EQ(*b.cell(x, y), *expected.cell(x, y)) << "at (" << x << ", " << y << ")";
            }
        }
        if (c.lowest != nullptr) {
            // The lowest-price label sits on the interior's last row, starting at its left edge.
            EXPECT_EQ(cut(row(b, inside.bottom() - 1), inside.x, 5), c.lowest);
        }
    }
}

// With the chart on, the tape title is on row 12 in the lower half of the right column. With it
// off, the title moves up to row 0.
TEST(Chart, SwitchingItOffGivesTheTapeTheWholeColumn) {
    FeedState s = make_state();
    s.show_chart->store(true);
    EXPECT_NE(row(draw(s), 12).find("T&S"), std::string::npos);
    s.show_chart->store(false);
    EXPECT_NE(row(draw(s), 0).find("T&S"), std::string::npos);
}

// Each overlay is drawn at full size and on a console too small for it. The second settings form
// moves the focus to the key field and uses a 70-character remote field on a 50x12 console.
TEST(Overlays, OnAFullScreenAndOnASmallConsole) {
    FeedState s = make_state();
    expect_golden(draw(s, 80, 24, UiMode{UiMode::Help{}}), "help_80x24");
    expect_golden(draw(s, 30, 10, UiMode{UiMode::Help{}}), "help_30x10");
    expect_golden(draw(s, 80, 24, UiMode{UiMode::SymbolInput{"ab"}}), "symbol_80x24");
    expect_golden(draw(s, 20, 2, UiMode{UiMode::SymbolInput{""}}), "symbol_20x2");
    SettingsForm form{"quic",
                      "wss://relay.pelorin.example/api/ws/l2",
                      "quic://relay.pelorin.example:4433",
                      "127.0.0.1",
                      "4001",
                      "secret-key-twenty-ch",
                      0};
    expect_golden(draw(s, 80, 24, UiMode{UiMode::Settings{form}}), "settings_80x24");
    form.focus = 5;
    form.remote = std::string(70, 'r');
    expect_golden(draw(s, 50, 12, UiMode{UiMode::Settings{form}}), "settings_50x12");
}

// The 36x17 help box is centred on 80x24: x = (80-36)/2 = 22 and y = (24-17)/2 = 3, so its
// bottom-right corner is at (22+35, 3+16) = (57, 19).
TEST(Overlays, HelpBoxPlacement) {
    const Buffer b = draw(make_state(), 80, 24, UiMode{UiMode::Help{}});
    EXPECT_EQ(b.cell(22, 3)->text(), "┌");
    EXPECT_EQ(b.cell(57, 19)->text(), "┘");
    EXPECT_EQ(b.cell(22, 3)->fg, Color::Cyan);
    // A popup larger than its area is clamped to the area. In the second case the width is clamped
    // to 50, and the height of 17 fits, giving y = (24-17)/2 = 3 with integer division.
    EXPECT_EQ(popup_area(Rect{0, 0, 30, 10}, 36, 17), (Rect{0, 0, 30, 10}));
    EXPECT_EQ(popup_area(Rect{0, 0, 50, 24}, 64, 17), (Rect{0, 3, 50, 17}));
}

// The key's text never appears, only one asterisk per character. The focused field ends in an
// underscore cursor: API Key on row 12, Remote URL on row 6.
TEST(Overlays, SettingsMasksTheKeyAndMarksTheFocus) {
    SettingsForm form{"quic", "", "", "", "", "secret-key-twenty-ch", 5};
    Buffer buf(Rect{0, 0, 80, 24});
    render_settings(buf, buf.area(), form);
    std::string all;
    for (const auto& r : buf.rows()) all += r;
    EXPECT_EQ(all.find("secret"), std::string::npos);
    EXPECT_NE(row(buf, 12).find("  API Key    ********************_"), std::string::npos);
    form.api_key.clear();
    form.focus = 1;
    buf.reset();
    render_settings(buf, buf.area(), form);
    EXPECT_NE(row(buf, 6).find("  Remote URL _ "), std::string::npos);
    EXPECT_NE(row(buf, 12).find("  API Key                "), std::string::npos);
    // The cursor cell, just past the 13-cell "  Remote URL " label, is drawn yellow.
    EXPECT_EQ(buf.cell(9 + 13, 6)->fg, Color::Yellow);
    form.api_key = "ключ";  // one asterisk per character, not per byte
    buf.reset();
    render_settings(buf, buf.area(), form);
    EXPECT_NE(row(buf, 12).find("  API Key    **** "), std::string::npos);
}

}  // namespace
}  // namespace tarnwick
