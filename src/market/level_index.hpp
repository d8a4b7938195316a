#pragma once

// One side's price levels kept up to date as rows come and go, so that a frame reads the
// levels it shows, the best price and the spread without visiting every row.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick {

struct BookRow {
    std::string name;
    double price = 0.0;
    std::int64_t size = 0;
    friend bool operator==(const BookRow&, const BookRow&) = default;
};

struct AggregatedLevel {
    double price = 0.0;
    std::int64_t total_size = 0;
    std::vector<std::pair<std::string, std::int64_t>> sources;  // one per row, in the order met
    friend bool operator==(const AggregatedLevel&, const AggregatedLevel&) = default;
};

// Bids are shown highest price first, asks lowest first.
enum class LevelOrder { HighestFirst, LowestFirst };

// The level key: price in ten-thousandths, halves away from zero, saturated to int64.
// NaN has no key; NaN rows are grouped apart.
[[nodiscard]] std::int64_t level_key(double price);

// Rows are visited by position, as the side map does: the lowest position of a level gives
// its price, and equal-sized sources keep position order. The index points at rows it does
// not own; the owner adds and removes each row while its storage is alive.
class LevelIndex {
  public:
    void add(std::int32_t position, const BookRow& row);
    void remove(std::int32_t position, const BookRow& row);
    // A row whose price keeps its level changes the total only.
    void replace(std::int32_t position, const BookRow& old_row, const BookRow& new_row);
    void clear();

    [[nodiscard]] std::vector<AggregatedLevel> levels(std::size_t depth, LevelOrder order) const;
    // The highest (or lowest) numeric price; NaN when every row is NaN; none when empty.
    [[nodiscard]] std::optional<double> extreme(LevelOrder order) const;

  private:
    struct Level {
        std::int64_t total = 0;
        std::map<std::int32_t, const BookRow*> rows;
    };
    Level* level_of(double price, bool create);
    void drop_if_empty(double price, Level& level);
    static AggregatedLevel build(const Level& level);

    std::map<std::int64_t, Level> numeric_;
    Level nan_;
};

}  // namespace tarnwick
