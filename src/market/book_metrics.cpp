/*
 * Turns each pair of aggregated book sides into a MetricsSnapshot, keeping state between calls in
 * BookMetrics' ring windows: the last 20 pressures, the last 5, 20 and 100 imbalances with their
 * running sums, the last 20 best-bid moves, and the previous best bid. Calls must come once per
 * sample and in order, because each call advances the windows and the snapshot reports whatever
 * they then hold.
 */
#include "market/book_metrics.hpp"

#include <cmath>

namespace tarnwick {

namespace {

std::uint64_t total_of(std::span<const AggregatedLevel> levels) {
    std::uint64_t total = 0;  // unsigned, so the sum wraps instead of overflowing
    for (const AggregatedLevel& level : levels)
        total += static_cast<std::uint64_t>(level.total_size);
    return total;
}

// Enters `value` into a window and keeps its running sum incrementally: the sum is never
// recomputed, so it carries the rounding of its whole history.
template <std::size_t Window>
void enter(RingWindow<double, Window>& window, double& sum, double value) {
    sum += value;
    if (const auto left = window.push(value)) sum -= *left;
}

}  // namespace

BookMetrics::BookMetrics() = default;

MetricsSnapshot BookMetrics::update(std::span<const AggregatedLevel> bids,
                                    std::span<const AggregatedLevel> asks,
                                    std::optional<double> best_bid) {
    MetricsSnapshot snapshot;
    // The totals are reinterpreted as signed, so a total past INT64_MAX turns negative, and a
    // negative ask total then takes the 1.0 branch below.
    const auto bid_total = static_cast<std::int64_t>(total_of(bids));
    const auto ask_total = static_cast<std::int64_t>(total_of(asks));

    // For example, 300 bid against 200 ask gives 1.5. An empty ask side gives a neutral 1.0
    // instead of dividing by zero.
    snapshot.pressure =
        ask_total > 0 ? static_cast<double>(bid_total) / static_cast<double>(ask_total) : 1.0;
    pressure_window_.push(snapshot.pressure);

    const std::size_t n = pressure_window_.size();
    // This is the population deviation of a window that already includes the pressure just pushed.
    // Below 5 samples z_valid stays false, and a flat window gives 0.
    if (n >= 5) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum += pressure_window_[i];
        const double mean = sum / static_cast<double>(n);
        double squares = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double d = pressure_window_[i] - mean;
            squares += d * d;
        }
        const double deviation = std::sqrt(squares / static_cast<double>(n));
        snapshot.z_valid = true;
        snapshot.z_score = deviation > 1e-9 ? (snapshot.pressure - mean) / deviation : 0.0;
    }

    // The sum and difference go through unsigned arithmetic so they wrap. An empty book (both 0)
    // enters no imbalance and leaves all three sums as they were.
    const auto both = static_cast<std::int64_t>(static_cast<std::uint64_t>(bid_total) +
                                                static_cast<std::uint64_t>(ask_total));
    if (both > 0) {
        const auto difference = static_cast<std::int64_t>(static_cast<std::uint64_t>(bid_total) -
                                                          static_cast<std::uint64_t>(ask_total));
        // For example, 300 bid and 100 ask give 200 / 400 = 0.5.
        const double imbalance = static_cast<double>(difference) / static_cast<double>(both);
        enter(imbalance_5_, cum_5_, imbalance);
        enter(imbalance_20_, cum_20_, imbalance);
        enter(imbalance_100_, cum_100_, imbalance);
    }

    if (best_bid) {
        const double b = *best_bid;
        // The first best bid only sets the baseline. Moves within 0.00001 record no tick but still
        // replace the baseline.
        if (last_best_bid_) {
            const double l = *last_best_bid_;
            // NaN on either side fails both comparisons and records nothing.
            if (b > l + 0.00001) {
                tick_window_.push(1);
            } else if (b < l - 0.00001) {
                tick_window_.push(-1);
            }
        }
        last_best_bid_ = b;
    }

    // Only +1 and -1 are pushed, so the else branch counts down moves. The counts cover the last
    // 20 moves, not the last 20 updates.
    for (std::size_t i = 0; i < tick_window_.size(); ++i) {
        if (tick_window_[i] > 0) {
            ++snapshot.up_ticks;
        } else {
            ++snapshot.down_ticks;
        }
    }
    snapshot.cum_100 = cum_100_;
    snapshot.cum_20 = cum_20_;
    snapshot.cum_5 = cum_5_;
    return snapshot;
}

}  // namespace tarnwick
