// The book's kept levels against aggregate_levels and max_row_price computed afresh from
// the rows, over random update streams that hit the awkward cases: NaN of both signs,
// infinities and saturating prices, prices that share a key, sizes that wrap the total,
// replacements that move a row between levels and removals of absent rows.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "market/order_book.hpp"

namespace tarnwick {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Bit-exact, so that NaN levels and -0.0 compare too.
bool same_price(std::optional<double> a, std::optional<double> b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || std::bit_cast<std::uint64_t>(*a) == std::bit_cast<std::uint64_t>(*b);
}

bool same_levels(const std::vector<AggregatedLevel>& kept,
                 const std::vector<AggregatedLevel>& fresh) {
    if (kept.size() != fresh.size()) return false;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (!same_price(kept[i].price, fresh[i].price) ||
            kept[i].total_size != fresh[i].total_size || kept[i].sources != fresh[i].sources) {
            return false;
        }
    }
    return true;
}

std::optional<double> fresh_min_price(const BookRows& rows) {
    if (rows.empty()) return std::nullopt;
    std::optional<double> best;
    for (const auto& [position, row] : rows) {
        if (!std::isnan(row.price) && (!best || row.price < *best)) best = row.price;
    }
    return best ? best : std::optional<double>(kNan);
}

// The first result where the kept levels differ from the fresh ones; empty when none does.
std::string mismatch(const OrderBook& book) {
    for (const LevelOrder order : {LevelOrder::HighestFirst, LevelOrder::LowestFirst}) {
        for (const std::size_t depth : {std::size_t{0}, std::size_t{2}, std::size_t{1000}}) {
            const std::string where =
                " levels, depth " + std::to_string(depth) +
                (order == LevelOrder::HighestFirst ? ", highest" : ", lowest");
            if (!same_levels(book.levels(BookSide::Bid, depth, order),
                             aggregate_levels(book.bids, depth, order))) {
                return "bid" + where;
            }
            if (!same_levels(book.levels(BookSide::Ask, depth, order),
                             aggregate_levels(book.asks, depth, order))) {
                return "ask" + where;
            }
        }
    }
    if (!same_price(book.max_row_price(BookSide::Bid), max_row_price(book.bids))) return "bid max";
    if (!same_price(book.max_row_price(BookSide::Ask), max_row_price(book.asks))) return "ask max";
    std::optional<double> spread;
    const auto lowest_ask = fresh_min_price(book.asks);
    const auto highest_bid = max_row_price(book.bids);
    if (lowest_ask && highest_bid) spread = *lowest_ask - *highest_bid;
    if (!same_price(book.spread(), spread)) return "spread";
    return {};
}

DepthUpdate random_update(std::mt19937_64& rng) {
    static const std::vector<double> prices = {kNan,     -kNan, 10.0,  10.00004, 10.00001, 10.00005,
                                               10.00015, 0.0,   -0.0,  0.00005,  kInf,     -kInf,
                                               1e15,     1e300, -1e15, 9.2e14,   10.25,    10.5};
    static const std::vector<std::int64_t> sizes = {kMax, kMin, 1, 2, 100, -5, 0, 300};
    static const std::vector<std::string> names = {"", "ARCA", "NSDQ",
                                                   std::string(40, 'm')};  // past SSO
    const auto pick = [&rng](const auto& pool) { return pool[rng() % pool.size()]; };
    DepthUpdate u;
    // Fresh prices next to the pool's, so that rows also land on keys of their own.
    u.price = rng() % 4 == 0 ? 10.0 + static_cast<double>(rng() % 40) * 0.00003 : pick(prices);
    u.size = rng() % 3 == 0 ? static_cast<std::int64_t>(rng()) : pick(sizes);
    u.position = rng() % 16 == 0 ? std::numeric_limits<std::int32_t>::min()
                                 : static_cast<std::int32_t>(rng() % 14) - 3;
    u.name = pick(names);
    u.side = rng() % 2 == 0 ? BookSide::Bid : BookSide::Ask;
    u.operation = static_cast<DepthOperation>(rng() % 3);
    return u;
}

TEST(BookLevels, KeptLevelsEqualLevelsBuiltFromTheRows) {
    for (const std::uint64_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng(seed);
        OrderBook book("X");
        for (int step = 0; step < 500; ++step) {
            book.apply_update(random_update(rng));
            const std::string wrong = mismatch(book);
            ASSERT_EQ(wrong, "") << "after update " << step;
        }
    }
}

TEST(BookLevels, CopiesAndMovesKeepTheirOwnLevels) {
    std::mt19937_64 rng(9);
    OrderBook book("X");
    for (int step = 0; step < 300; ++step) book.apply_update(random_update(rng));
    OrderBook copy = book;
    OrderBook assigned("Y");
    assigned = copy;
    // Changing the original must not reach the copies' levels, nor the reverse.
    for (int step = 0; step < 300; ++step) {
        book.apply_update(random_update(rng));
        copy.apply_update(random_update(rng));
    }
    OrderBook moved = std::move(copy);
    moved.apply_update(random_update(rng));
    for (const OrderBook* b : {&book, &assigned, &moved}) EXPECT_EQ(mismatch(*b), "");
}

}  // namespace
}  // namespace tarnwick
