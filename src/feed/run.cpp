#include "feed/run.hpp"

#include <chrono>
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

// The four market-data forwarders every run starts first, in their order; the relay and
// the Interactive Brokers channels name these receivers alike.
template <class Channels>
void start_market_forwarders(Channels& channels, FeedState& state) {
    spawn(forward_depth_updates(std::move(channels.depth_rx), state.book));
    spawn(forward_trades(std::move(channels.trade_rx), state.price_history, state.trade_tape));
    spawn(forward_value_pair(std::move(channels.volume_rx), state.volume, state.vwap));
    spawn(forward_contract_info(std::move(channels.contract_rx), state.contract));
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

void start_relay_forwarders(RelayChannels channels, FeedState& state) {
    start_market_forwarders(channels, state);
    state.depth_status = make_shared_locked<std::string>();
    spawn(forward_depth_status(std::move(channels.status_rx), state.depth_status));
    spawn(forward_luld_bands(std::move(channels.luld_rx), state.limit_up, state.limit_down,
                             state.luld_active, channels.connected));
    state.connected = std::move(channels.connected);
}

void start_ibkr_forwarders(IbkrChannels channels, FeedState& state,
                           const StartLuldFeed& start_luld_feed) {
    start_market_forwarders(channels, state);
    Receiver<LuldBand> luld_rx = start_luld_feed();
    spawn(forward_value_pair(std::move(luld_rx), state.limit_up, state.limit_down));
    state.depth_status = make_shared_locked<std::string>();
    state.connected = std::move(channels.connected);
}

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
