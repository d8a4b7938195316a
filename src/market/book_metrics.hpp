#pragma once

// Figures derived from the book once per changed frame: pressure and its z-score,
// cumulative imbalance over 100/20/5 samples, best-bid up and down ticks.

#include <cstdint>
#include <optional>
#include <span>

#include "market/order_book.hpp"

namespace tarnwick {

struct MetricsSnapshot {
    bool z_valid = false;
    double z_score = 0.0;
    double pressure = 1.0;
    double cum_100 = 0.0;
    double cum_20 = 0.0;
    double cum_5 = 0.0;
    std::uint32_t up_ticks = 0;
    std::uint32_t down_ticks = 0;
    friend bool operator==(const MetricsSnapshot&, const MetricsSnapshot&) = default;
};

class BookMetrics {
public:
    BookMetrics();
    // Advances the metrics by one sample; allocates nothing.
    MetricsSnapshot update(std::span<const AggregatedLevel> bids,
                           std::span<const AggregatedLevel> asks, std::optional<double> best_bid);

private:
    // Fixed ring buffers, no heap (filled in by the implementation).
};

}  // namespace tarnwick
