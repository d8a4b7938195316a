#pragma once

// The values one feed run shares between the tasks that fill them and the display.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "config/args.hpp"
#include "core/shutdown.hpp"
#include "feed/channels.hpp"
#include "feed/locked.hpp"
#include "market/book_metrics.hpp"
#include "market/order_book.hpp"

namespace tarnwick {

inline constexpr std::size_t TRADE_TAPE_CAPACITY = 200;
inline constexpr std::size_t PRICE_HISTORY_CAPACITY = 300;

struct FeedState {
    // Connection values the settings dialog starts from (filled by kConnectionValues below);
    // never changed during a run.
    std::string host;
    std::uint16_t port = DEFAULT_IBKR_PORT;
    std::string api_key;
    std::string protocol;
    std::string remote;
    std::string quic_url;
    std::size_t max_depth = 0;  // bound of the display depth keys

    Shared<OrderBook> book;
    Shared<BookMetrics> metrics;
    std::shared_ptr<std::atomic<std::size_t>> display_depth;
    ConnectedFlag connected;
    Shared<std::deque<TradePrint>> trade_tape;  // oldest at the front
    Shared<double> volume;
    Shared<double> vwap;
    Shared<std::optional<ContractSummary>> contract;
    Shared<double> limit_up;
    Shared<double> limit_down;
    std::shared_ptr<std::atomic<bool>> luld_active;
    std::shared_ptr<std::atomic<bool>> show_luld;
    std::shared_ptr<std::atomic<bool>> show_chart;
    Shared<std::deque<double>> price_history;
    Shared<std::string> depth_status;  // empty: no status
};

// How each connection value comes from the options: the Args member it copies and, for an
// option that may be absent, the value it falls back to. new_feed_state fills the values by
// walking this table and the settings dialog ties its fields to it, so a value the dialog
// opens with cannot be left unfilled.
template <class T, class Source>
struct ConnectionValue {
    T FeedState::*member;
    Source Args::*source;
    // Used only when `source` is absent; a text as a view, since the table is a constant.
    std::conditional_t<std::is_same_v<T, std::string>, std::string_view, T> fallback{};
};

template <class T>
constexpr ConnectionValue<T, T> connection_value(T FeedState::*member, T Args::*source) {
    return {member, source};
}
template <class T, class Fallback>
constexpr ConnectionValue<T, std::optional<T>> connection_value(T FeedState::*member,
                                                                std::optional<T> Args::*source,
                                                                Fallback fallback) {
    return {member, source, fallback};
}

// Each value is the name of the FeedState member it fills and of the Args member it copies.
#define TARNWICK_CONNECTION_VALUE(name, ...) \
    connection_value(&FeedState::name, &Args::name __VA_OPT__(, ) __VA_ARGS__)

inline constexpr auto kConnectionValues = std::tuple{
    TARNWICK_CONNECTION_VALUE(host, DEFAULT_IBKR_HOST),
    TARNWICK_CONNECTION_VALUE(port, DEFAULT_IBKR_PORT),
    TARNWICK_CONNECTION_VALUE(api_key, ""),
    TARNWICK_CONNECTION_VALUE(protocol),
    TARNWICK_CONNECTION_VALUE(remote),
    TARNWICK_CONNECTION_VALUE(quic_url),
};

#undef TARNWICK_CONNECTION_VALUE

inline constexpr std::size_t kConnectionValueCount = std::tuple_size_v<decltype(kConnectionValues)>;

struct NewFeedState {
    FeedState state;  // `connected` is left for the transport's flag
    ShutdownSender shutdown_tx;
    ShutdownReceiver shutdown_rx;
};

// Fresh values for a run of `symbol` from the options as they stand now.
NewFeedState new_feed_state(const std::string& symbol, const Args& args);

// How the display's run loop ended.
struct TuiOutcome {
    enum class Kind { Quit, SwitchSymbol, ReloadSettings };
    Kind kind = Kind::Quit;
    std::string symbol;  // SwitchSymbol only: trimmed, upper-cased, not empty

    static TuiOutcome quit() { return {Kind::Quit, {}}; }
    static TuiOutcome switch_symbol(std::string s) { return {Kind::SwitchSymbol, std::move(s)}; }
    static TuiOutcome reload_settings() { return {Kind::ReloadSettings, {}}; }
    friend bool operator==(const TuiOutcome&, const TuiOutcome&) = default;
};

}  // namespace tarnwick
