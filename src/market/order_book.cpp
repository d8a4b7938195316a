#include "market/order_book.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace tarnwick {

namespace {

// Wrapping two's-complement sum without signed overflow.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Open-addressing map from a level key to a summary index, sized once for the side.
class KeyIndex {
  public:
    explicit KeyIndex(std::size_t capacity) {
        std::size_t n = 16;
        while (n < 2 * capacity) n *= 2;
        keys_.resize(n);
        values_.assign(n, kNone);
        mask_ = n - 1;
    }

    // The summary index stored for `key`; kNone when the key is new (the caller fills it in).
    std::size_t& find_or_insert(std::int64_t key) {
        std::size_t i = hash(key) & mask_;
        while (values_[i] != kNone && keys_[i] != key) i = (i + 1) & mask_;
        keys_[i] = key;
        return values_[i];
    }

  private:
    static std::size_t hash(std::int64_t key) {
        // Fibonacci hashing; the high bits of the product are the well-mixed ones.
        return static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull) >>
                                        32);
    }
    std::vector<std::int64_t> keys_;
    std::vector<std::size_t> values_;
    std::size_t mask_ = 0;
};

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

OrderBook::OrderBook(const OrderBook& other)
    : symbol(other.symbol), bids(other.bids), asks(other.asks), update_count(other.update_count) {
    reindex();
}

OrderBook& OrderBook::operator=(const OrderBook& other) {
    if (this == &other) return *this;
    symbol = other.symbol;
    bids = other.bids;
    asks = other.asks;
    update_count = other.update_count;
    reindex();
    return *this;
}

void OrderBook::reindex() {
    bid_levels_.clear();
    ask_levels_.clear();
    for (const auto& [position, row] : bids) bid_levels_.add(position, row);
    for (const auto& [position, row] : asks) ask_levels_.add(position, row);
}

void OrderBook::apply_update(DepthUpdate&& update) {
    const bool bid = update.side == BookSide::Bid;
    BookRows& rows = bid ? bids : asks;
    LevelIndex& index = bid ? bid_levels_ : ask_levels_;
    const auto at = rows.find(update.position);
    if (update.operation != DepthOperation::Delete && update.size != 0) {
        BookRow row{std::move(update.name), update.price, update.size};
        if (at == rows.end()) {
            const auto added = rows.emplace(update.position, std::move(row)).first;
            index.add(update.position, added->second);
        } else {
            // The index still needs the old price and size to find and correct the level.
            BookRow old = std::exchange(at->second, std::move(row));
            index.replace(update.position, old, at->second);
        }
    } else if (at != rows.end()) {
        index.remove(update.position, at->second);
        rows.erase(at);
    }
    ++update_count;
}

std::optional<double> OrderBook::spread() const {
    const auto lowest_ask = ask_levels_.extreme(LevelOrder::LowestFirst);
    const auto highest_bid = bid_levels_.extreme(LevelOrder::HighestFirst);
    if (!lowest_ask || !highest_bid) return std::nullopt;
    return *lowest_ask - *highest_bid;
}

std::vector<AggregatedLevel> OrderBook::levels(BookSide side, std::size_t depth,
                                               LevelOrder order) const {
    return (side == BookSide::Bid ? bid_levels_ : ask_levels_).levels(depth, order);
}

std::optional<double> OrderBook::max_row_price(BookSide side) const {
    return (side == BookSide::Bid ? bid_levels_ : ask_levels_).extreme(LevelOrder::HighestFirst);
}

std::optional<double> max_row_price(const BookRows& rows) {
    return extreme_price(rows, [](double a, double b) { return a > b; });
}

std::vector<AggregatedLevel> aggregate_levels(const BookRows& rows, std::size_t depth,
                                              LevelOrder order) {
    std::vector<AggregatedLevel> levels;
    if (depth == 0 || rows.empty()) return levels;

    // First pass: one summary per key (price of the first row met, total, row count).
    // Only the levels that survive the cut get their source lists, in a second pass, so a
    // deep book costs no allocations for the levels nobody shows.
    struct Summary {
        std::int64_t key;
        bool nan;
        double price;
        std::int64_t total;
        std::size_t rows;
        std::size_t slot;  // index in `levels` once kept
    };
    std::vector<Summary> summaries;
    summaries.reserve(rows.size());
    KeyIndex index(rows.size());
    std::size_t nan_summary = kNone;

    // The summary of each row in visiting order, so the second pass needs no lookups.
    std::vector<std::size_t> row_summary;
    row_summary.reserve(rows.size());
    for (const auto& [position, row] : rows) {
        std::size_t at;
        if (std::isnan(row.price)) {
            if (nan_summary == kNone) {
                nan_summary = summaries.size();
                summaries.push_back(Summary{0, true, row.price, 0, 0, kNone});
            }
            at = nan_summary;
        } else {
            const std::int64_t key = level_key(row.price);
            std::size_t& entry = index.find_or_insert(key);
            if (entry == kNone) {
                entry = summaries.size();
                summaries.push_back(Summary{key, false, row.price, 0, 0, kNone});
            }
            at = entry;
        }
        Summary& summary = summaries[at];
        summary.total = wrapping_add(summary.total, row.size);
        ++summary.rows;
        row_summary.push_back(at);
    }

    // Keys order levels exactly as their prices do (the key is monotonic in the price and
    // equal prices share a key), and NaN forms a single level after every price on both
    // sides. No two summaries are equivalent, so the partial sort is deterministic.
    std::vector<std::size_t> ranked(summaries.size());
    for (std::size_t i = 0; i < ranked.size(); ++i) ranked[i] = i;
    const bool highest_first = order == LevelOrder::HighestFirst;
    const auto before = [&](std::size_t a, std::size_t b) {
        const Summary& x = summaries[a];
        const Summary& y = summaries[b];
        if (x.nan) return false;
        if (y.nan) return true;
        return highest_first ? x.key > y.key : x.key < y.key;
    };
    const std::size_t kept = std::min(depth, ranked.size());
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept),
                      ranked.end(), before);

    levels.resize(kept);
    for (std::size_t i = 0; i < kept; ++i) {
        Summary& summary = summaries[ranked[i]];
        summary.slot = i;
        levels[i].price = summary.price;
        levels[i].total_size = summary.total;
        levels[i].sources.reserve(summary.rows);
    }
    std::size_t visit = 0;
    for (const auto& [position, row] : rows) {
        const std::size_t slot = summaries[row_summary[visit++]].slot;
        if (slot != kNone) levels[slot].sources.emplace_back(row.name, row.size);
    }
    for (AggregatedLevel& level : levels) {
        std::stable_sort(level.sources.begin(), level.sources.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
    }
    return levels;
}

}  // namespace tarnwick
