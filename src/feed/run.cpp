#include "feed/run.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/allocator.hpp"
#include "core/runtime.hpp"
#include "feed/forwarders.hpp"

namespace tarnwick {

namespace {

// Each kind's forwarder on the run's values, one overload per row of the channel table.
void start_forwarder(item_kind::depth, Receiver<DepthUpdate> rx, FeedState& state) {
    spawn(forward_depth_updates(std::move(rx), state.book));
}

void start_forwarder(item_kind::trade, Receiver<TradePrint> rx, FeedState& state) {
    spawn(forward_trades(std::move(rx), state.price_history, state.trade_tape));
}

void start_forwarder(item_kind::volume, Receiver<VolumeStats> rx, FeedState& state) {
    spawn(forward_value_pair(std::move(rx), state.volume, state.vwap));
}

void start_forwarder(item_kind::contract, Receiver<std::optional<ContractSummary>> rx,
                     FeedState& state) {
    spawn(forward_contract_info(std::move(rx), state.contract));
}

// The status slot is made right before its forwarder.
void start_forwarder(item_kind::status, Receiver<std::string> rx, FeedState& state) {
    state.depth_status = make_shared_locked<std::string>();
    spawn(forward_depth_status(std::move(rx), state.depth_status));
}

// Reads the run's connected flag when its channel has closed.
void start_forwarder(item_kind::luld, Receiver<LuldBand> rx, FeedState& state) {
    spawn(forward_luld_bands(std::move(rx), state.limit_up, state.limit_down, state.luld_active,
                             state.connected));
}

// How long a stopped run's tasks get to end and free what they hold before its memory is
// given back: its QUIC connection stays for three probe timeouts after the close (a tenth
// of a second to a near relay), its WebSocket for the peer's close frame. What ends later
// goes back after the next run.
constexpr auto kReturnMemoryDelay = std::chrono::seconds(1);

boost::asio::awaitable<void> return_free_memory_after(std::chrono::steady_clock::duration delay) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    return_free_memory();
}

}  // namespace

#define TW_START_FORWARDER(name, Item, capacity) \
    start_forwarder(item_kind::name{}, std::move(channels.name##_rx), state);

void start_relay_forwarders(RelayChannels channels, FeedState& state) {
    state.connected = std::move(channels.connected);
    TW_RELAY_CHANNELS(TW_START_FORWARDER)
}

void start_ibkr_forwarders(IbkrChannels channels, FeedState& state,
                           const StartLuldFeed& start_luld_feed) {
    TW_MARKET_CHANNELS(TW_START_FORWARDER)
    Receiver<LuldBand> luld_rx = start_luld_feed();
    spawn(forward_value_pair(std::move(luld_rx), state.limit_up, state.limit_down));
    state.depth_status = make_shared_locked<std::string>();
    state.connected = std::move(channels.connected);
}

#undef TW_START_FORWARDER

void stop_feed(ShutdownSender shutdown_tx) {
    if (shutdown_tx.receiver_count() > 0) shutdown_tx.send(true);
    shutdown_tx.reset();
}

Result<TuiOutcome> display_then_stop(FeedState state, ShutdownSender shutdown_tx,
                                     const RunDisplay& display) {
    Result<TuiOutcome> outcome = display(std::move(state));
    stop_feed(std::move(shutdown_tx));
    // On the run's own worker, which its tasks are leaving: the next run is on another.
    spawn(return_free_memory_after(kReturnMemoryDelay));
    return outcome;
}

}  // namespace tarnwick
