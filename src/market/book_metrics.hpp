#pragma once

// Figures derived from the book once per changed frame: pressure and its z-score,
// cumulative imbalance over 100/20/5 samples, best-bid up and down ticks.

#include <array>
#include <cstddef>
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

// A first-in first-out window in a fixed ring with one slot more than the window size, so a
// new value is stored before the oldest leaves without ever growing.
template <class T, std::size_t Window>
class RingWindow {
  public:
    [[nodiscard]] std::size_t size() const { return count_; }
    [[nodiscard]] static constexpr std::size_t window() { return Window; }
    // i = 0 is the oldest value.
    [[nodiscard]] T operator[](std::size_t i) const { return slots_[(head_ + i) % slots_.size()]; }

    // Appends `value`; when the window then holds more than Window values, removes the oldest
    // and returns it.
    std::optional<T> push(T value) {
        slots_[(head_ + count_) % slots_.size()] = value;
        ++count_;
        if (count_ <= Window) return std::nullopt;
        const T oldest = slots_[head_];
        head_ = (head_ + 1) % slots_.size();
        --count_;
        return oldest;
    }

  private:
    std::array<T, Window + 1> slots_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

class BookMetrics {
  public:
    BookMetrics();
    // Advances the metrics by one sample; allocates nothing.
    MetricsSnapshot update(std::span<const AggregatedLevel> bids,
                           std::span<const AggregatedLevel> asks, std::optional<double> best_bid);

  private:
    RingWindow<double, 20> pressure_window_;
    RingWindow<double, 5> imbalance_5_;
    RingWindow<double, 20> imbalance_20_;
    RingWindow<double, 100> imbalance_100_;
    double cum_5_ = 0.0;
    double cum_20_ = 0.0;
    double cum_100_ = 0.0;
    RingWindow<std::int8_t, 20> tick_window_;
    std::optional<double> last_best_bid_;
};

}  // namespace tarnwick
