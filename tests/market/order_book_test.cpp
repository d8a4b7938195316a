/*
 * Tests the order book: how apply_update changes bid and ask rows keyed by position, how spread
 * and max_row_price read those rows, and how aggregate_levels groups rows into sorted,
 * depth-limited price levels. Helpers build rows and books from plain (price, size) lists, and
 * book_of feeds them through apply_update as Insert updates. Most tests are tables of cases, each
 * labelled with SCOPED_TRACE. ApplyUpdateSequence runs its steps against one book in order. Each
 * step's expected rows therefore depend on every earlier step.
 */
#include "market/order_book.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// Takes its arguments in reading order and builds the DepthUpdate in the struct's own field order.
// The name defaults to "ARCA" and is moved in.
DepthUpdate update(DepthOperation op, BookSide side, std::int32_t position, double price,
                   std::int64_t size, std::string name = "ARCA") {
    return DepthUpdate{std::move(name), price, size, position, side, op};
}

// Gives rows consecutive positions from 0 and names "X0", "X1", ..., so no two rows share a key.
// For example, {{9.0, 1}, {11.5, 1}} gives {0: X0 9.0 1, 1: X1 11.5 1}.
BookRows rows_of(const std::vector<std::pair<double, std::int64_t>>& rows) {
    BookRows out;
    std::int32_t position = 0;
    for (const auto& [price, size] : rows) {
        out.emplace(position, BookRow{"X" + std::to_string(position), price, size});
        ++position;
    }
    return out;
}

// A book holding these rows at positions 0, 1, ... on each side, built the way the feed
// builds it.
OrderBook book_of(const std::vector<std::pair<double, std::int64_t>>& bids,
                  const std::vector<std::pair<double, std::int64_t>>& asks) {
    OrderBook book("X");
    // The pairs hold pointers to the vectors, so neither list is copied. Bids are inserted before
    // asks.
    for (const auto& [side, rows] :
         {std::pair{BookSide::Bid, &bids}, std::pair{BookSide::Ask, &asks}}) {
        // ApplyUpdateSequence shows that an Insert of size 0 at a free position changes nothing,
        // so a row given size 0 here never appears in the book.
        for (const auto& [position, row] : rows_of(*rows)) {
            book.apply_update(
                update(DepthOperation::Insert, side, position, row.price, row.size, row.name));
        }
    }
    return book;
}

// Keeps only the level prices, in output order, so the expected vectors can compare order as well
// as values.
std::vector<double> prices(const std::vector<AggregatedLevel>& levels) {
    std::vector<double> out;
    for (const auto& level : levels) out.push_back(level.price);
    return out;
}

TEST(OrderBook, StartsEmpty) {
    OrderBook book("AAPL");
    EXPECT_EQ(book.symbol, "AAPL");
    EXPECT_TRUE(book.bids.empty());
    EXPECT_TRUE(book.asks.empty());
    EXPECT_EQ(book.update_count, 0u);
    // With both sides empty there is no spread at all, not a NaN or a zero.
    EXPECT_FALSE(book.spread());
}

// Each step: the update applied, then the expected bid and ask rows.
struct ApplyStep {
    const char* what;
    DepthUpdate applied;
    BookRows bids;
    BookRows asks;
};

// Taken together, the steps show these rules. Insert and Update both replace the whole row at a
// position, and Update also creates a row at a free position. Size 0 removes the row. Delete
// ignores price and size. Other positions never shift. Each side is separate.
TEST(OrderBook, ApplyUpdateSequence) {
    using enum DepthOperation;
    const BookRow bid3{"ARCA", 10.0, 100};
    const BookRow bid5{"NSDQ", 9.5, 50};
    const BookRow ask3{"EDGX", 10.5, 70};
    const std::vector<ApplyStep> steps = {
        {"insert at a free position", update(Insert, BookSide::Bid, 3, 10.0, 100), {{3, bid3}}, {}},
        {"insert behind moves nothing",
         update(Insert, BookSide::Bid, 5, 9.5, 50, "NSDQ"),
         {{3, bid3}, {5, bid5}},
         {}},
        {"same position on the ask side is independent",
         update(Insert, BookSide::Ask, 3, 10.5, 70, "EDGX"),
         {{3, bid3}, {5, bid5}},
         {{3, ask3}}},
        {"update replaces the whole row",
         update(Update, BookSide::Bid, 3, 10.1, 20, "IEX"),
         {{3, BookRow{"IEX", 10.1, 20}}, {5, bid5}},
         {{3, ask3}}},
        {"insert over an occupied position replaces it",
         update(Insert, BookSide::Bid, 3, 10.2, 30, ""),
         {{3, BookRow{"", 10.2, 30}}, {5, bid5}},
         {{3, ask3}}},
        {"negative size is stored as given",
         update(Update, BookSide::Ask, 4, 11.0, -5, "NEG"),
         {{3, BookRow{"", 10.2, 30}}, {5, bid5}},
         {{3, ask3}, {4, BookRow{"NEG", 11.0, -5}}}},
        {"insert with size 0 at a free position changes nothing",
         update(Insert, BookSide::Bid, 9, 10.0, 0),
         {{3, BookRow{"", 10.2, 30}}, {5, bid5}},
         {{3, ask3}, {4, BookRow{"NEG", 11.0, -5}}}},
        {"delete at a free position changes nothing",
         update(Delete, BookSide::Ask, 8, 1.0, 1),
         {{3, BookRow{"", 10.2, 30}}, {5, bid5}},
         {{3, ask3}, {4, BookRow{"NEG", 11.0, -5}}}},
        {"update with size 0 removes without comparing",
         update(Update, BookSide::Ask, 4, 99.0, 0, "OTHER"),
         {{3, BookRow{"", 10.2, 30}}, {5, bid5}},
         {{3, ask3}}},
        {"insert with size 0 at an occupied position removes it",
         update(Insert, BookSide::Bid, 3, 10.0, 0),
         {{5, bid5}},
         {{3, ask3}}},
        {"delete removes only its side", update(Delete, BookSide::Ask, 3, 0.0, 0), {{5, bid5}}, {}},
        {"extreme positions are keys like any other",
         update(Insert, BookSide::Bid, std::numeric_limits<std::int32_t>::min(), 1.0, 1, "MIN"),
         {{std::numeric_limits<std::int32_t>::min(), BookRow{"MIN", 1.0, 1}}, {5, bid5}},
         {}},
    };
    OrderBook book("AAPL");
    std::uint64_t count = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        book.apply_update(step.applied);
        // The count rises by one on every call, including the steps that leave both sides
        // unchanged.
        EXPECT_EQ(book.update_count, ++count);
        // BookRows equality compares every position with its row's name, price and size.
        EXPECT_EQ(book.bids, step.bids);
        EXPECT_EQ(book.asks, step.asks);
    }
}

// The update is passed as an rvalue. If the row's name still points at the same character buffer,
// the string was moved into the book; a copy would have allocated a new buffer.
TEST(OrderBook, ApplyUpdateMovesTheName) {
    OrderBook book("AAPL");
    DepthUpdate u = update(DepthOperation::Insert, BookSide::Bid, 1, 10.0, 5,
                           std::string(64, 'n'));  // longer than any small-string buffer
    const char* data = u.name.data();
    book.apply_update(std::move(u));
    EXPECT_EQ(book.bids.at(1).name.data(), data);
}

struct SpreadCase {
    const char* what;
    std::vector<std::pair<double, std::int64_t>> bids;
    std::vector<std::pair<double, std::int64_t>> asks;
    std::optional<double> spread;
};

TEST(OrderBook, Spread) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<SpreadCase> cases = {
        {"normal book uses every row",
         {{10.0, 1}, {10.2, 1}, {9.0, 1}},
         {{10.7, 1}, {10.5, 1}},
         0.3},
        {"crossed book is negative", {{10.5, 1}}, {{10.25, 1}}, -0.25},
        {"locked book is zero", {{10.5, 1}}, {{10.5, 1}}, 0.0},
        {"empty bid side", {}, {{10.5, 1}}, std::nullopt},
        {"empty ask side", {{10.5, 1}}, {}, std::nullopt},
        {"NaN rows are skipped", {{nan, 1}, {10.0, 1}}, {{nan, 1}, {10.5, 1}}, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const OrderBook book = book_of(c.bids, c.asks);
        const auto spread = book.spread();
        // Checking presence first means an absent spread is never dereferenced.
        ASSERT_EQ(spread.has_value(), c.spread.has_value());
        if (spread) {
            EXPECT_NEAR(*spread, *c.spread, 1e-12);
        }
    }
}

// NaN is skipped only when a numeric row exists beside it. A side holding only NaN yields a
// present NaN maximum, which carries through into a present NaN spread. An empty side instead
// yields nullopt.
TEST(OrderBook, NanOnlySideGivesNanNotAbsent) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const OrderBook book = book_of({{nan, 1}}, {{10.0, 1}});
    ASSERT_TRUE(max_row_price(book.bids));
    EXPECT_TRUE(std::isnan(*max_row_price(book.bids)));
    ASSERT_TRUE(book.max_row_price(BookSide::Bid));
    EXPECT_TRUE(std::isnan(*book.max_row_price(BookSide::Bid)));
    ASSERT_TRUE(book.spread());
    EXPECT_TRUE(std::isnan(*book.spread()));
}

// An empty side gives nullopt. Infinity beats every finite price, and the NaN row between the
// others does not disturb the maximum.
TEST(MaxRowPrice, HighestOfAllRows) {
    EXPECT_FALSE(max_row_price({}));
    EXPECT_EQ(max_row_price(rows_of({{9.0, 1}, {11.5, 1}, {10.0, 1}})), 11.5);
    EXPECT_EQ(max_row_price(rows_of({{-1.0, 1}})), -1.0);
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(max_row_price(rows_of({{inf, 1}, {std::nan(""), 1}, {1.0, 1}})), inf);
}

// Each row is keyed by its price times 10000, rounded. Here 100000.4 and 100000.1 both round to
// 100000, so A and B form one level of size 150. C keys apart as a level of its own, highest
// first. The test accepts either A's or B's price for the shared level.
TEST(AggregateLevels, GroupsRowsByTenThousandth) {
    BookRows rows;
    rows.emplace(1, BookRow{"A", 10.00004, 100});
    rows.emplace(2, BookRow{"B", 10.00001, 50});
    rows.emplace(3, BookRow{"C", 10.00005, 7});  // exactly 100000.5: rounds away to 100001
    const auto levels = aggregate_levels(rows, 10, LevelOrder::HighestFirst);
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0].price, 10.00005);
    EXPECT_EQ(levels[0].total_size, 7);
    EXPECT_EQ(levels[1].total_size, 150);
    EXPECT_TRUE(levels[1].price == 10.00004 || levels[1].price == 10.00001);
    ASSERT_EQ(levels[1].sources.size(), 2u);
}

// 0.0 and -0.0 share key 0 and give size 2. P at position 1 and P2 at position 5 share key 1, and
// the level keeps P's price. LowestFirst lists keys -1, 0, 1.
TEST(AggregateLevels, HalvesRoundAwayFromZero) {
    // 0.00005 and -0.00005 land on keys 1 and -1, so neither joins a row at 0.
    BookRows rows;
    rows.emplace(1, BookRow{"P", 0.00005, 1});
    rows.emplace(2, BookRow{"Z", 0.0, 1});
    rows.emplace(3, BookRow{"N", -0.00005, 1});
    rows.emplace(4, BookRow{"Z2", -0.0, 1});
    rows.emplace(5, BookRow{"P2", 0.00014, 1});  // 1.4 rounds to key 1
    const auto levels = aggregate_levels(rows, 10, LevelOrder::LowestFirst);
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(levels[0].price, -0.00005);
    EXPECT_EQ(levels[1].price, 0.0);
    EXPECT_EQ(levels[1].total_size, 2);
    EXPECT_EQ(levels[2].price, 0.00005);
    EXPECT_EQ(levels[2].total_size, 2);
}

// Sources are sorted by size, largest first. Equal sizes keep position order, and the negative
// size comes last. The total is 300 + 100 + 100 - 20 = 480.
TEST(AggregateLevels, SourcesLargestFirstEqualSizesInOrderMet) {
    BookRows rows;
    rows.emplace(1, BookRow{"first", 10.0, 100});
    rows.emplace(2, BookRow{"big", 10.0, 300});
    rows.emplace(3, BookRow{"second", 10.0, 100});
    rows.emplace(4, BookRow{"neg", 10.0, -20});
    const auto levels = aggregate_levels(rows, 5, LevelOrder::HighestFirst);
    ASSERT_EQ(levels.size(), 1u);
    const std::vector<std::pair<std::string, std::int64_t>> sources = {
        {"big", 300}, {"first", 100}, {"second", 100}, {"neg", -20}};
    EXPECT_EQ(levels[0].sources, sources);
    EXPECT_EQ(levels[0].total_size, 480);  // the negative size lowers the total
    EXPECT_EQ(levels[0].price, 10.0);
}

struct DepthCase {
    LevelOrder order;
    std::size_t depth;
    std::vector<double> expected;
};

// Levels are sorted first and then cut, so depth 3 keeps the three best prices for the chosen
// order. Depth 0 gives nothing, and a depth above the level count returns every level.
TEST(AggregateLevels, SortsAndCutsToDepth) {
    const BookRows rows = rows_of({{10.02, 1}, {10.05, 1}, {10.01, 1}, {10.04, 1}, {10.03, 1}});
    const std::vector<DepthCase> cases = {
        {LevelOrder::HighestFirst, 3, {10.05, 10.04, 10.03}},
        {LevelOrder::LowestFirst, 3, {10.01, 10.02, 10.03}},
        {LevelOrder::HighestFirst, 0, {}},
        {LevelOrder::LowestFirst, 9, {10.01, 10.02, 10.03, 10.04, 10.05}},
        {LevelOrder::HighestFirst, 5, {10.05, 10.04, 10.03, 10.02, 10.01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        EXPECT_EQ(prices(aggregate_levels(rows, c.depth, c.order)), c.expected);
    }
    EXPECT_TRUE(aggregate_levels({}, 10, LevelOrder::HighestFirst).empty());
}

// The total of max + 2 wraps modulo 2^64 to min + 1 rather than saturating or failing.
TEST(AggregateLevels, TotalsWrapOnOverflow) {
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const auto levels =
        aggregate_levels(rows_of({{1.0, max}, {1.0, 2}}), 1, LevelOrder::LowestFirst);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0].total_size, std::numeric_limits<std::int64_t>::min() + 1);
}

// Keys clamp to the int64 range. 1e15, inf and 1e300 all land on the top key, giving 1 + 2 + 4 =
// 7. -1e15 and -inf share the bottom key, giving 8 + 16 = 24. 9.2e14 keeps a key of its own
// between them.
TEST(AggregateLevels, ExtremePricesSaturateIntoOneLevelPerSign) {
    const double inf = std::numeric_limits<double>::infinity();
    // 1e15 * 1e4 = 1e19 >= 2^63; 9.2e14 * 1e4 stays below it.
    const BookRows rows =
        rows_of({{1e15, 1}, {inf, 2}, {1e300, 4}, {-1e15, 8}, {-inf, 16}, {9.2e14, 32}});
    const auto levels = aggregate_levels(rows, 10, LevelOrder::HighestFirst);
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(levels[0].price, 1e15);  // first row met of the top key
    EXPECT_EQ(levels[0].total_size, 7);
    EXPECT_EQ(levels[1].price, 9.2e14);
    EXPECT_EQ(levels[2].price, -1e15);
    EXPECT_EQ(levels[2].total_size, 24);
}

// NaN at position 0 and -NaN at position 2 form one level of size 1 + 4 = 5. Under both orders
// that level comes after every numeric level, while the numeric levels sort normally.
TEST(AggregateLevels, NanRowsFormOneLevelAfterEveryPrice) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const BookRows rows = rows_of({{nan, 1}, {10.0, 2}, {-nan, 4}, {11.0, 8}, {9.0, 16}});
    for (const LevelOrder order : {LevelOrder::HighestFirst, LevelOrder::LowestFirst}) {
        const auto levels = aggregate_levels(rows, 10, order);
        ASSERT_EQ(levels.size(), 4u);
        EXPECT_TRUE(std::isnan(levels[3].price));
        EXPECT_EQ(levels[3].total_size, 5);
        EXPECT_EQ(levels[3].sources.size(), 2u);
        const double top = order == LevelOrder::HighestFirst ? 11.0 : 9.0;
        EXPECT_EQ(levels[0].price, top);
        EXPECT_EQ(levels[1].price, 10.0);
    }
    // Cut before the NaN level: it never displaces a numeric level.
    EXPECT_EQ(prices(aggregate_levels(rows, 2, LevelOrder::LowestFirst)),
              (std::vector<double>{9.0, 10.0}));
}

}  // namespace
}  // namespace tarnwick
