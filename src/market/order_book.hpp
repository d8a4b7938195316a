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
#include "market/level_index.hpp"

namespace tarnwick {

// One side's rows keyed by row position. The iteration order (by position) decides which
// row gives a level its price and the order of equal-sized sources.
using BookRows = std::map<std::int32_t, BookRow>;

class OrderBook {
  public:
    explicit OrderBook(std::string symbol) : symbol(std::move(symbol)) {}
    // A copy indexes its own rows; a move keeps the rows where they are.
    OrderBook(const OrderBook& other);
    OrderBook& operator=(const OrderBook& other);
    OrderBook(OrderBook&&) noexcept = default;
    OrderBook& operator=(OrderBook&&) noexcept = default;
    ~OrderBook() = default;

    // Insert/Update with a non-zero size stores the row; Delete or size 0 removes it.
    // Every applied update counts.
    void apply_update(const DepthUpdate& update);
    // The same, moving the update's name into the stored row.
    void apply_update(DepthUpdate&& update);

    // Lowest ask price minus highest bid price; none when a side is empty.
    [[nodiscard]] std::optional<double> spread() const;

    // What aggregate_levels and max_row_price give for one side's rows, read from levels
    // kept up to date by apply_update: the cost follows the levels returned, not the rows.
    [[nodiscard]] std::vector<AggregatedLevel> levels(BookSide side, std::size_t depth,
                                                      LevelOrder order) const;
    [[nodiscard]] std::optional<double> max_row_price(BookSide side) const;

    std::string symbol;
    // Read freely; change only through apply_update, which keeps the levels in step.
    BookRows bids;
    BookRows asks;
    std::uint64_t update_count = 0;

  private:
    void reindex();
    LevelIndex bid_levels_;
    LevelIndex ask_levels_;
};

// NaN prices: a NaN is no price, so the maximum and the spread look only at numeric
// prices and yield NaN only when a side holds nothing but NaN rows; in the levels all NaN
// rows form one level of price NaN that sorts after every numeric level on both sides.

// The two below visit every row at each call; OrderBook::levels and
// OrderBook::max_row_price give the same results from the book's kept levels.

// The highest price among the rows; none when there are none.
[[nodiscard]] std::optional<double> max_row_price(const BookRows& rows);

// Rows grouped by price (to 1/10,000), stably sorted in `order`, cut to `depth` levels.
[[nodiscard]] std::vector<AggregatedLevel> aggregate_levels(const BookRows& rows, std::size_t depth,
                                                            LevelOrder order);

}  // namespace tarnwick
