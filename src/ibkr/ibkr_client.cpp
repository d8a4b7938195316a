#include "ibkr/ibkr_client.hpp"

#include <atomic>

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
    if (!connected_client) co_return std::unexpected(std::move(connected_client.error()));
    tws::ClientHandle client = std::move(*connected_client);

    IbkrChannels channels;
    channels.connected = std::make_shared<std::atomic<bool>>(true);

    auto [depth_tx, depth_rx] = make_channel<DepthUpdate>(DEPTH_CHANNEL_CAPACITY);
    channels.depth_rx = std::move(depth_rx);
    TW_INFO(log_target::kIbkr, "Subscribing to market depth for {} ({} rows, smart_depth=true)",
            symbol, args.ibkr_rows);
    spawn(subscribe_market_depth(client, tws::stock_contract(symbol), args.ibkr_rows, symbol,
                                 std::move(depth_tx), channels.connected, shutdown));

    auto [trade_tx, trade_rx] = make_channel<TradePrint>(TRADE_CHANNEL_CAPACITY);
    channels.trade_rx = std::move(trade_rx);
    TW_INFO(log_target::kIbkr, "Subscribing to tick-by-tick trades for {}", symbol);
    spawn(subscribe_trade_ticks(client, tws::stock_contract(symbol), symbol, std::move(trade_tx),
                                shutdown));

    auto [volume_tx, volume_rx] = make_channel<VolumeStats>(VOLUME_CHANNEL_CAPACITY);
    channels.volume_rx = std::move(volume_rx);
    TW_INFO(log_target::kIbkr, "Subscribing to RT Volume for {}", symbol);
    spawn(subscribe_rt_volume(client, tws::stock_contract(symbol), symbol, std::move(volume_tx),
                              shutdown));

    auto [contract_tx, contract_rx] =
        make_channel<std::optional<ContractSummary>>(CONTRACT_CHANNEL_CAPACITY);
    channels.contract_rx = std::move(contract_rx);
    spawn(fetch_contract_details(symbol, client, std::move(contract_tx), shutdown));

    spawn(release_direct_connection(symbol, std::move(shutdown), channels.connected,
                                    std::move(client)));
    co_return channels;
}

boost::asio::awaitable<void> release_direct_connection(std::string symbol,
                                                       ShutdownReceiver shutdown,
                                                       ConnectedFlag connected,
                                                       tws::ClientHandle client) {
    for (;;) {
        bool changed = co_await shutdown.changed();
        if (!changed || shutdown.borrow()) break;
    }
    connected->store(false, std::memory_order_relaxed);
    client.reset();
    TW_INFO(log_target::kIbkrClient, "IBKR direct connection released for {}", symbol);
}

}  // namespace tarnwick
