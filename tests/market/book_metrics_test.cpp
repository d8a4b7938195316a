#include "market/book_metrics.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

std::vector<AggregatedLevel> levels(std::initializer_list<std::int64_t> totals) {
    std::vector<AggregatedLevel> out;
    double price = 10.0;
    for (const std::int64_t total : totals)
        out.push_back(AggregatedLevel{price += 0.01, total, {}});
    return out;
}

// Bid total b against ask total a gives pressure b / a.
MetricsSnapshot sample(BookMetrics& m, std::int64_t b, std::int64_t a,
                       std::optional<double> best_bid = std::nullopt) {
    const auto bids = levels({b});
    const auto asks = levels({a});
    return m.update(bids, asks, best_bid);
}

TEST(BookMetrics, InitialSnapshot) {
    const MetricsSnapshot initial;
    EXPECT_FALSE(initial.z_valid);
    EXPECT_EQ(initial.pressure, 1.0);
    EXPECT_EQ(initial.cum_100, 0.0);
    EXPECT_EQ(initial.cum_20, 0.0);
    EXPECT_EQ(initial.cum_5, 0.0);
    EXPECT_EQ(initial.up_ticks, 0u);
    EXPECT_EQ(initial.down_ticks, 0u);
}

TEST(BookMetrics, ZScoreNeedsFiveSamples) {
    BookMetrics m;
    const std::int64_t bids[] = {100, 200, 100, 200, 300};
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(sample(m, bids[i], 100).z_valid) << i;
    const MetricsSnapshot fifth = sample(m, bids[4], 100);
    ASSERT_TRUE(fifth.z_valid);
    EXPECT_EQ(fifth.pressure, 3.0);
    // mean 1.8, population deviation sqrt(0.56)
    EXPECT_NEAR(fifth.z_score, 1.2 / std::sqrt(0.56), 1e-12);
    EXPECT_NEAR(fifth.z_score, 1.604, 1e-3);
}

TEST(BookMetrics, EqualPressuresGiveZeroScore) {
    BookMetrics m;
    MetricsSnapshot s;
    for (int i = 0; i < 5; ++i) s = sample(m, 50, 100);
    EXPECT_TRUE(s.z_valid);
    EXPECT_EQ(s.z_score, 0.0);
}

TEST(BookMetrics, PressureWindowSlidesOverTwenty) {
    // Twenty samples of 1.0 then one of 2.0: the window holds 19 ones and the 2.0.
    BookMetrics m;
    for (int i = 0; i < 20; ++i) sample(m, 100, 100);
    const MetricsSnapshot s = sample(m, 200, 100);
    const double mean = (19.0 + 2.0) / 20.0;
    const double deviation =
        std::sqrt((19.0 * (1.0 - mean) * (1.0 - mean) + (2.0 - mean) * (2.0 - mean)) / 20.0);
    EXPECT_NEAR(s.z_score, (2.0 - mean) / deviation, 1e-12);
    // After twenty more 1.0 samples the 2.0 has left: deviation 0.
    MetricsSnapshot later;
    for (int i = 0; i < 20; ++i) later = sample(m, 100, 100);
    EXPECT_EQ(later.z_score, 0.0);
}

struct SideCase {
    const char* what;
    std::vector<AggregatedLevel> bids;
    std::vector<AggregatedLevel> asks;
    double pressure;
    std::optional<double> imbalance;  // none: the windows stay unchanged
};

TEST(BookMetrics, PressureAndImbalance) {
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::vector<SideCase> cases = {
        {"two bid levels, one ask", levels({300, 100}), levels({200}), 2.0, 200.0 / 600.0},
        {"no ask levels", levels({300}), {}, 1.0, 1.0},
        {"empty bid side", {}, levels({200}), 0.0, -1.0},
        {"both sides empty", {}, {}, 1.0, std::nullopt},
        {"non-positive ask total", levels({100}), levels({-100}), 1.0, std::nullopt},
        {"negative ask total with larger bids", levels({300}), levels({-100}), 1.0, 2.0},
        // max + max wraps to -2: no imbalance is entered.
        {"wrapping total", levels({max}), levels({max}), 1.0, std::nullopt},
        // the bid total itself wraps: max + 2 = min + 1
        {"wrapping bid total", levels({max, 2}), levels({10}),
         static_cast<double>(std::numeric_limits<std::int64_t>::min() + 1) / 10.0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BookMetrics m;
        const MetricsSnapshot s = m.update(c.bids, c.asks, std::nullopt);
        EXPECT_EQ(s.pressure, c.pressure);
        const double entered = c.imbalance.value_or(0.0);
        EXPECT_EQ(s.cum_5, entered);
        EXPECT_EQ(s.cum_20, entered);
        EXPECT_EQ(s.cum_100, entered);
    }
}

TEST(BookMetrics, RunningSumsAreIncremental) {
    // Six imbalances u1..u6: cum_5 = (u1 + ... + u6) - u1 step by step, cum_20 and cum_100
    // hold all six.
    const std::int64_t bid_totals[] = {100, 300, 700, 50, 900, 333};
    BookMetrics m;
    MetricsSnapshot s;
    double sum5 = 0.0, sum_all = 0.0, first = 0.0;
    for (int i = 0; i < 6; ++i) {
        const double u =
            static_cast<double>(bid_totals[i] - 200) / static_cast<double>(bid_totals[i] + 200);
        if (i == 0) first = u;
        sum5 += u;
        sum_all += u;
        s = sample(m, bid_totals[i], 200);
    }
    sum5 -= first;
    EXPECT_EQ(s.cum_5, sum5);
    EXPECT_EQ(s.cum_20, sum_all);
    EXPECT_EQ(s.cum_100, sum_all);

    // A sample without a positive total leaves the sums as they were.
    const std::vector<AggregatedLevel> none;
    const MetricsSnapshot unchanged = m.update(none, none, std::nullopt);
    EXPECT_EQ(unchanged.cum_5, s.cum_5);
    EXPECT_EQ(unchanged.cum_100, s.cum_100);
}

TEST(BookMetrics, LongWindowsSlide) {
    // 100 samples of +1 (asks empty) then 20 of -1: cum_100 = 80 - 20, cum_20 = -20, cum_5 = -5.
    BookMetrics m;
    const auto bids = levels({10});
    const auto asks = levels({10});
    const std::vector<AggregatedLevel> none;
    for (int i = 0; i < 100; ++i) m.update(bids, none, std::nullopt);
    MetricsSnapshot s;
    for (int i = 0; i < 20; ++i) s = m.update(none, asks, std::nullopt);
    EXPECT_EQ(s.cum_100, 60.0);
    EXPECT_EQ(s.cum_20, -20.0);
    EXPECT_EQ(s.cum_5, -5.0);
}

struct TickStep {
    std::optional<double> best_bid;
    std::uint32_t up;
    std::uint32_t down;
};

TEST(BookMetrics, BestBidTicks) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // clang-format off
    const std::vector<TickStep> steps = {
        {10.0, 0, 0},          // first best bid only sets the last value
        {10.00001, 0, 0},      // within the band, but it still becomes the last value
        {10.00003, 1, 0},
        {std::nullopt, 1, 0},  // no best bid: nothing changes
        {9.999, 1, 1},
        {9.998995, 1, 1},      // steps within 0.00001 of the last never count,
        {9.99899, 1, 1},       // however far they go in total
        {9.998985, 1, 1},
        {nan, 1, 1},           // NaN compares false
        {20.0, 1, 1},          // and so does the next number after a NaN
        {19.0, 1, 2},
    };
    // clang-format on
    BookMetrics m;
    const std::vector<AggregatedLevel> none;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const MetricsSnapshot s = m.update(none, none, steps[i].best_bid);
        EXPECT_EQ(s.up_ticks, steps[i].up);
        EXPECT_EQ(s.down_ticks, steps[i].down);
    }
}

TEST(BookMetrics, BandBoundsAreStrict) {
    const std::vector<std::pair<double, std::pair<std::uint32_t, std::uint32_t>>> cases = {
        {10.00001, {0, 0}}, {10.000011, {1, 0}}, {9.99999, {0, 0}}, {9.999989, {0, 1}}};
    const std::vector<AggregatedLevel> none;
    for (const auto& [next, counts] : cases) {
        SCOPED_TRACE(next);
        BookMetrics m;
        m.update(none, none, 10.0);
        const MetricsSnapshot s = m.update(none, none, next);
        EXPECT_EQ(s.up_ticks, counts.first);
        EXPECT_EQ(s.down_ticks, counts.second);
    }
}

TEST(BookMetrics, TickWindowKeepsTwenty) {
    BookMetrics m;
    const std::vector<AggregatedLevel> none;
    MetricsSnapshot s;
    for (int i = 0; i <= 25; ++i) s = m.update(none, none, 10.0 + i);
    EXPECT_EQ(s.up_ticks, 20u);
    EXPECT_EQ(s.down_ticks, 0u);
    for (int i = 0; i < 3; ++i) s = m.update(none, none, 0.0 - i);
    EXPECT_EQ(s.up_ticks, 17u);
    EXPECT_EQ(s.down_ticks, 3u);
}

}  // namespace
}  // namespace tarnwick
