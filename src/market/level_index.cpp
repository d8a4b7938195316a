/*
 * Groups one side's book rows into price levels keyed by level_key, with a separate level for NaN
 * prices. Each level keeps a running size total and a position-ordered map of pointers to rows it
 * does not own. add, remove and replace adjust those totals as rows change, and a numeric level
 * leaves the map when its last row does. levels walks the ordered keys from either end to build
 * aggregated levels. extreme reads only the outermost level.
 */
#include "market/level_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarnwick {

namespace {

// Wrapping two's-complement arithmetic without signed overflow.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
    // Going through uint64 makes the sum wrap modulo 2^64 before converting back, so INT64_MAX + 1
    // yields INT64_MIN rather than undefined behaviour.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

// Two NaN prices share the one NaN level; a NaN and a number never do, since NaN has no key.
bool same_level(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return level_key(a) == level_key(b);
}

}  // namespace

std::int64_t level_key(double price) {
    // For example, 1.23456 scales to about 12345.6 and std::round gives 12346.
    const double scaled = std::round(price * 10000.0);
    constexpr double two_63 = 9223372036854775808.0;
    // 2^63 does not fit in int64, so anything at or above it, infinity included, saturates instead
    // of being cast.
    if (scaled >= two_63) return std::numeric_limits<std::int64_t>::max();
    if (scaled <= -two_63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(scaled);
}

// With create, operator[] default-constructs an empty Level for a new key; without it, a missing
// level gives nullptr. A NaN price always gets nan_, which always exists.
LevelIndex::Level* LevelIndex::level_of(double price, bool create) {
    if (std::isnan(price)) return &nan_;
    const std::int64_t key = level_key(price);
    if (create) return &numeric_[key];
    const auto it = numeric_.find(key);
    return it == numeric_.end() ? nullptr : &it->second;
}

void LevelIndex::drop_if_empty(double price, Level& level) {
    // nan_ is a member and not a map entry, so it is never erased; dropping empty numeric levels
    // keeps numeric_.size() equal to the count of non-empty numeric levels.
    if (!level.rows.empty() || &level == &nan_) return;
    numeric_.erase(level_key(price));
}

void LevelIndex::add(std::int32_t position, const BookRow& row) {
    Level& level = *level_of(row.price, true);
    level.total = wrapping_add(level.total, row.size);
    level.rows.insert_or_assign(position, &row);
}

void LevelIndex::remove(std::int32_t position, const BookRow& row) {
    Level* level = level_of(row.price, false);
    // A price without a level or a position not in it leaves everything untouched, so the total
    // changes only for a row that was actually erased.
    if (level == nullptr || level->rows.erase(position) == 0) return;
    level->total = wrapping_sub(level->total, row.size);
    drop_if_empty(row.price, *level);
}

void LevelIndex::replace(std::int32_t position, const BookRow& old_row, const BookRow& new_row) {
    // 10.00001 and 10.00006 have keys 100000 and 100001, so the row moves between levels; within
    // one level the total is adjusted in place.
    if (!same_level(old_row.price, new_row.price)) {
        remove(position, old_row);
        add(position, new_row);
        return;
    }
    Level& level = *level_of(new_row.price, true);
    level.total = wrapping_add(wrapping_sub(level.total, old_row.size), new_row.size);
    level.rows.insert_or_assign(position, &new_row);
}

void LevelIndex::clear() {
    numeric_.clear();
    nan_ = Level{};
}

AggregatedLevel LevelIndex::build(const Level& level) {
    AggregatedLevel out;
    // Rows in one level can differ below the key's resolution, so the level takes the price of its
    // lowest-position row; levels only ever passes non-empty levels here.
    out.price = level.rows.begin()->second->price;
    out.total_size = level.total;
    out.sources.reserve(level.rows.size());
    for (const auto& [position, row] : level.rows) out.sources.emplace_back(row->name, row->size);
    // A stable sort by size, largest first, keeps equal sizes in position order: sizes 5, 9, 5 at
    // positions 1, 2, 3 come out as 9, then 5 from position 1, then 5 from position 3.
    std::stable_sort(out.sources.begin(), out.sources.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

std::vector<AggregatedLevel> LevelIndex::levels(std::size_t depth, LevelOrder order) const {
    std::vector<AggregatedLevel> out;
    // The NaN level counts only when it has rows, so the reserve never exceeds what can be pushed.
    const std::size_t available = numeric_.size() + (nan_.rows.empty() ? 0 : 1);
    out.reserve(std::min(depth, available));
    const auto take = [&](const auto begin, const auto end) {
        for (auto it = begin; it != end && out.size() < depth; ++it)
            out.push_back(build(it->second));
    };
    if (order == LevelOrder::HighestFirst) {
        take(numeric_.rbegin(), numeric_.rend());
    } else {
        take(numeric_.begin(), numeric_.end());
    }
    // NaN is no price: its one level comes after every numeric level on both sides.
    if (out.size() < depth && !nan_.rows.empty()) out.push_back(build(nan_));
    return out;
}

std::optional<double> LevelIndex::extreme(LevelOrder order) const {
    if (numeric_.empty()) {
        if (nan_.rows.empty()) return std::nullopt;
        return std::numeric_limits<double>::quiet_NaN();
    }
    // Every row outside the outermost level lies strictly inside it, since the key is
    // monotonic in the price; within the level the first best row by position wins.
    const bool highest = order == LevelOrder::HighestFirst;
    // The outermost key holds the extreme price, but its rows can differ within the key, so that
    // level is scanned for the true maximum or minimum.
    const Level& level = highest ? numeric_.rbegin()->second : numeric_.begin()->second;
    bool found = false;
    double best = 0.0;
    for (const auto& [position, row] : level.rows) {
        // The strict comparison keeps the first row met on ties; numeric levels hold no NaN, so
        // every comparison is ordered.
        if (!found || (highest ? row->price > best : row->price < best)) {
            best = row->price;
            found = true;
        }
    }
    return best;
}

}  // namespace tarnwick
