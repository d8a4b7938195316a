#include "feed/run.hpp"

#include <string>
#include <utility>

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
    return outcome;
}

}  // namespace tarnwick
