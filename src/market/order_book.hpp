#pragma once

// The two-sided order book of one feed run, and the price levels drawn from it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "market/items.hpp"

namespace tarnwick {

struct BookRow {
    std::string name;
    double price = 0.0;
    std::int64_t size = 0;
    friend bool operator==(const BookRow&, const BookRow&) = default;
};

// One side's rows keyed by row position. The iteration order (by position) decides which
// row gives a level its price and the order of equal-sized sources.
using BookRows = std::map<std::int32_t, BookRow>;

struct AggregatedLevel {
    double price = 0.0;
    std::int64_t total_size = 0;
    std::vector<std::pair<std::string, std::int64_t>> sources;  // one per row, in the order met
    friend bool operator==(const AggregatedLevel&, const AggregatedLevel&) = default;
};

// Bids are shown highest price first, asks lowest first.
enum class LevelOrder { HighestFirst, LowestFirst };

class OrderBook {
  public:
    explicit OrderBook(std::string symbol) : symbol(std::move(symbol)) {}

    // Insert/Update with a non-zero size stores the row; Delete or size 0 removes it.
    // Every applied update counts.
    void apply_update(const DepthUpdate& update);
    // The same, moving the update's name into the stored row.
    void apply_update(DepthUpdate&& update);

    // Lowest ask price minus highest bid price; none when a side is empty.
    [[nodiscard]] std::optional<double> spread() const;

    std::string symbol;
    BookRows bids;
    BookRows asks;
    std::uint64_t update_count = 0;
};

// NaN prices: a NaN is no price, so the maximum and the spread look only at numeric
// prices and yield NaN only when a side holds nothing but NaN rows; in the levels all NaN
// rows form one level of price NaN that sorts after every numeric level on both sides.

// The highest price among the rows; none when there are none.
[[nodiscard]] std::optional<double> max_row_price(const BookRows& rows);

// Rows grouped by price (to 1/10,000), stably sorted in `order`, cut to `depth` levels.
[[nodiscard]] std::vector<AggregatedLevel> aggregate_levels(const BookRows& rows, std::size_t depth,
                                                            LevelOrder order);

}  // namespace tarnwick
