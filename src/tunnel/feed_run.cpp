#include "tunnel/feed_run.hpp"

#include <utility>

#include "core/runtime.hpp"
#include "feed/run.hpp"
#include "ibkr/ibkr_client.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "relay/luld.hpp"
#include "tunnel/accept_loop.hpp"
#include "tunnel/context.hpp"

namespace tarnwick {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<Result<TunnelFeed>> start_quic_tunnel_feed(std::string tunnel_url,
                                                           std::string symbol, Args args) {
    if (!args.tunnel_ibkr_host)
        co_return fail("--tunnel-ibkr-host is required for quic-tunnel mode");
    if (!args.api_key) co_return fail("--api-key is required for quic-tunnel mode");

    // The tunnel, the API client behind it and the forwarders pass every byte along.
    SpawnTogether one_worker;
    // The run's signal with its first receiver (the IBKR connect) and the state's values.
    NewFeedState fresh = new_feed_state(symbol, args);
    ShutdownReceiver loop_shutdown = fresh.shutdown_tx.subscribe();

    // The tunnel carries only the API client's own connections, known by their local ports.
    auto admitted = std::make_shared<TunnelClientPorts>();
    std::string listener_url = tunnel_url;
    std::string listener_key = *args.api_key;
    Result<tcp::endpoint> listener =
        co_await start_tunnel_listener(std::move(listener_url), std::move(listener_key),
                                       TUNNEL_SERVICE, std::move(loop_shutdown), admitted);
    if (!listener) co_return std::unexpected(std::move(listener.error()));
    TW_INFO(log_target::kApp, "Tunnel started: 127.0.0.1:{} -> {} -> {}", listener->port(),
            tunnel_url, *args.tunnel_ibkr_host);

    // Only the API client is pointed at the listener; the settings dialog keeps the options.
    Args tunnel_args = args;
    tunnel_args.host = listener->address().to_string();
    tunnel_args.port = listener->port();

    FeedState& state = fresh.state;
    std::string connect_symbol = symbol;
    ShutdownReceiver connect_shutdown = std::move(fresh.shutdown_rx);
    tws::LocalPortHook expect_port = [admitted](std::uint16_t port) { admitted->expect(port); };
    Result<IbkrChannels> connected =
        co_await connect_ibkr_and_subscribe(std::move(connect_symbol), std::move(tunnel_args),
                                            std::move(connect_shutdown), std::move(expect_port));
    // The signal is dropped unset: the accept loop sees it closed and shuts down.
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    start_ibkr_forwarders(std::move(*connected), state, [&] {
        return spawn_luld_feed(luld_url_from_relay_url(args.remote), symbol, state.luld_active,
                               state.show_luld, args.api_key, fresh.shutdown_tx.subscribe());
    });
    co_return TunnelFeed{std::move(fresh.state), std::move(fresh.shutdown_tx), *listener};
}

asio::awaitable<Result<TuiOutcome>> run_quic_tunnel_session(std::string tunnel_url,
                                                            std::string symbol, Args args,
                                                            RunDisplay display) {
    Result<TunnelFeed> feed =
        co_await start_quic_tunnel_feed(std::move(tunnel_url), std::move(symbol), std::move(args));
    if (!feed) co_return std::unexpected(std::move(feed.error()));
    co_return display_then_stop(std::move(feed->state), std::move(feed->shutdown_tx), display);
}

}  // namespace tarnwick
