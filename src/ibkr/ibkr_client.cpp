/*
 * Connects to the gateway with client-id retry, builds the feed's channel set and spawns one task
 * each for market depth, trade ticks, RT Volume and contract details, all on the same client and
 * shutdown receiver, then returns the receiving channels. A last task keeps this function's client
 * handle until the feed stops. The depth task and that release task share the channels' connected
 * flag.
 */
#include "ibkr/ibkr_client.hpp"

#include <utility>

#include "core/runtime.hpp"
#include "ibkr/ibkr.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace tarnwick {

boost::asio::awaitable<Result<IbkrChannels>> connect_ibkr_and_subscribe(
    std::string symbol, Args args, ShutdownReceiver shutdown, tws::LocalPortHook on_local_port) {
    std::string address = ibkr_address(args);
    auto connected_client =
        co_await connect_ibkr_with_retry(address, args.client_id, std::move(on_local_port));
    // A failed connect returns its error before any channel exists or any task starts.
    if (!connected_client) co_return std::unexpected(std::move(connected_client.error()));
    tws::ClientHandle client = std::move(*connected_client);

    IbkrChannelSet set = make_ibkr_channels();
    IbkrSenders& tx = set.senders;
    IbkrChannels& channels = set.channels;

    TW_INFO(log_target::kIbkr, "Subscribing to market depth for {} ({} rows, smart_depth=true)",
            symbol, args.ibkr_rows);
    spawn(subscribe_market_depth(client, tws::stock_contract(symbol), args.ibkr_rows, symbol,
                                 std::move(tx.depth_tx), channels.connected, shutdown));

    TW_INFO(log_target::kIbkr, "Subscribing to tick-by-tick trades for {}", symbol);
    spawn(subscribe_trade_ticks(client, tws::stock_contract(symbol), symbol, std::move(tx.trade_tx),
                                shutdown));

    TW_INFO(log_target::kIbkr, "Subscribing to RT Volume for {}", symbol);
    spawn(subscribe_rt_volume(client, tws::stock_contract(symbol), symbol, std::move(tx.volume_tx),
                              shutdown));

    spawn(fetch_contract_details(symbol, client, std::move(tx.contract_tx), shutdown));

    // Spawned last because `client` and `shutdown` are moved into it, so every earlier spawn must
    // already have been given them.
    spawn(release_direct_connection(symbol, std::move(shutdown), channels.connected,
                                    std::move(client)));
    co_return std::move(channels);
}

boost::asio::awaitable<void> release_direct_connection(std::string symbol,
                                                       ShutdownReceiver shutdown,
                                                       ConnectedFlag connected,
                                                       tws::ClientHandle client) {
    for (;;) {
        bool changed = co_await shutdown.changed();
        // changed() returning false means the signal can no longer change, so waiting ends as it
        // would for a stop; a change that still reads not-shutdown waits again.
        if (!changed || shutdown.borrow()) break;
    }
    connected->store(false, std::memory_order_relaxed);
    client.reset();
    TW_INFO(log_target::kIbkrClient, "IBKR direct connection released for {}", symbol);
}

}  // namespace tarnwick
