#include "feed/state.hpp"

#include <optional>
#include <tuple>
#include <type_traits>

namespace tarnwick {

namespace {

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

void fill_connection_values(FeedState& s, const Args& args) {
    std::apply(
        [&](const auto&... value) {
            const auto fill = [&](const auto& v) {
                const auto& given = args.*v.source;
                using T = std::remove_cvref_t<decltype(s.*v.member)>;
                if constexpr (kIsOptional<std::remove_cvref_t<decltype(given)>>) {
                    s.*v.member = given ? *given : T(v.fallback);
                } else {
                    s.*v.member = given;
                }
            };
            (fill(value), ...);
        },
        kConnectionValues);
}

}  // namespace

NewFeedState new_feed_state(const std::string& symbol, const Args& args) {
    auto [shutdown_tx, shutdown_rx] = make_shutdown_signal();
    NewFeedState fresh{{}, std::move(shutdown_tx), std::move(shutdown_rx)};
    FeedState& s = fresh.state;

    fill_connection_values(s, args);
    // Sign extension on purpose: a negative row count leaves the depth keys unbounded.
    s.max_depth = static_cast<std::size_t>(static_cast<std::int64_t>(args.ibkr_rows));

    s.book = make_shared_locked<OrderBook>(symbol);
    s.metrics = make_shared_locked<BookMetrics>();
    s.display_depth = std::make_shared<std::atomic<std::size_t>>(args.depth);
    s.trade_tape = make_shared_locked<std::deque<TradePrint>>();
    s.volume = make_shared_locked<double>(0.0);
    s.vwap = make_shared_locked<double>(0.0);
    s.contract = make_shared_locked<std::optional<ContractSummary>>();
    s.limit_up = make_shared_locked<double>(0.0);
    s.limit_down = make_shared_locked<double>(0.0);
    s.luld_active = std::make_shared<std::atomic<bool>>(false);
    s.show_luld = std::make_shared<std::atomic<bool>>(args.luld_enabled);
    s.show_chart = std::make_shared<std::atomic<bool>>(args.chart);
    s.price_history = make_shared_locked<std::deque<double>>();
    // Made here too, so that every run's record is complete even where no forwarder
    // writes it; a run may replace it with a fresh empty text before its forwarder starts.
    s.depth_status = make_shared_locked<std::string>();
    return fresh;
}

}  // namespace tarnwick
