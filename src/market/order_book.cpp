#include "market/order_book.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace tarnwick {

namespace {

BookRows& side_rows(OrderBook& book, BookSide side) {
    return side == BookSide::Bid ? book.bids : book.asks;
}

// Wrapping two's-complement sum without signed overflow.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// The level key: price in ten-thousandths, halves away from zero, saturated to int64.
// NaN has no key; the caller groups NaN rows apart.
std::int64_t level_key(double price) {
    const double scaled = std::round(price * 10000.0);
    constexpr double two_63 = 9223372036854775808.0;
    if (scaled >= two_63) return std::numeric_limits<std::int64_t>::max();
    if (scaled <= -two_63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(scaled);
}

// Extreme numeric price of a side, skipping NaN; NaN when every row is NaN.
template <class Better>
std::optional<double> extreme_price(const BookRows& rows, Better better) {
    if (rows.empty()) return std::nullopt;
    bool found = false;
    double best = std::numeric_limits<double>::quiet_NaN();
    for (const auto& [position, row] : rows) {
        if (std::isnan(row.price)) continue;
        if (!found || better(row.price, best)) {
            best = row.price;
            found = true;
        }
    }
    return best;
}

}  // namespace

void OrderBook::apply_update(const DepthUpdate& update) {
    DepthUpdate copy = update;
    apply_update(std::move(copy));
}

void OrderBook::apply_update(DepthUpdate&& update) {
    BookRows& rows = side_rows(*this, update.side);
    if (update.operation != DepthOperation::Delete && update.size != 0) {
        BookRow row{std::move(update.name), update.price, update.size};
        rows.insert_or_assign(update.position, std::move(row));
    } else {
        rows.erase(update.position);
    }
    ++update_count;
}

std::optional<double> OrderBook::spread() const {
    if (asks.empty() || bids.empty()) return std::nullopt;
    const double lowest_ask = *extreme_price(asks, [](double a, double b) { return a < b; });
    const double highest_bid = *max_row_price(bids);
    return lowest_ask - highest_bid;
}

std::optional<double> max_row_price(const BookRows& rows) {
    return extreme_price(rows, [](double a, double b) { return a > b; });
}

std::vector<AggregatedLevel> aggregate_levels(const BookRows& rows, std::size_t depth,
                                              LevelOrder order) {
    std::vector<AggregatedLevel> levels;
    if (depth == 0 || rows.empty()) return levels;

    std::unordered_map<std::int64_t, std::size_t> index_of_key;
    index_of_key.reserve(rows.size());
    std::size_t nan_index = std::numeric_limits<std::size_t>::max();

    for (const auto& [position, row] : rows) {
        std::size_t index;
        if (std::isnan(row.price)) {
            if (nan_index == std::numeric_limits<std::size_t>::max()) {
                nan_index = levels.size();
                levels.push_back(AggregatedLevel{row.price, 0, {}});
            }
            index = nan_index;
        } else {
            const auto [it, inserted] =
                index_of_key.try_emplace(level_key(row.price), levels.size());
            if (inserted) levels.push_back(AggregatedLevel{row.price, 0, {}});
            index = it->second;
        }
        AggregatedLevel& level = levels[index];
        level.total_size = wrapping_add(level.total_size, row.size);
        level.sources.emplace_back(row.name, row.size);
    }

    // Distinct keys carry distinct prices and NaN forms a single level, so no two levels are
    // equivalent under these orders: any sort gives the one stable result.
    const auto highest_first = [](const AggregatedLevel& a, const AggregatedLevel& b) {
        if (std::isnan(a.price)) return false;
        if (std::isnan(b.price)) return true;
        return a.price > b.price;
    };
    const auto lowest_first = [](const AggregatedLevel& a, const AggregatedLevel& b) {
        if (std::isnan(a.price)) return false;
        if (std::isnan(b.price)) return true;
        return a.price < b.price;
    };
    const std::size_t kept = std::min(depth, levels.size());
    if (order == LevelOrder::HighestFirst) {
        std::partial_sort(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(kept),
                          levels.end(), highest_first);
    } else {
        std::partial_sort(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(kept),
                          levels.end(), lowest_first);
    }
    levels.resize(kept);

    for (AggregatedLevel& level : levels) {
        std::stable_sort(level.sources.begin(), level.sources.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
    }
    return levels;
}

}  // namespace tarnwick
