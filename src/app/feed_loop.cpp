/*
 * Runs the feed one session at a time: each pass of run_feed_loop turns the effective protocol
 * into a transport, gives that run fresh copies of the options and symbol, and acts on the outcome
 * the display returns. Quit ends the loop with success, SwitchSymbol keeps the new symbol for the
 * next pass, and ReloadSettings rereads the settings file into the options and URL copies. A
 * failed run ends the loop with its error. Both relay transports share run_relay_feed and return
 * their outcome directly, while the direct and tunnel runs are coroutines awaited inside the loop.
 */
#include "app/feed_loop.hpp"

#include <optional>
#include <utility>

#include "app/startup.hpp"
#include "config/protocol_words.hpp"
#include "config/settings.hpp"
#include "core/runtime.hpp"
#include "feed/run.hpp"
#include "feed/transport.hpp"
#include "ibkr/ibkr_client.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "relay/luld.hpp"
#include "relay/quic_client.hpp"
#include "relay/url_redact.hpp"
#include "relay/ws_client.hpp"
#include "tunnel/feed_run.hpp"

namespace tarnwick {

namespace {

enum class RelayKind { Quic, WebSocket };

// Shared by both relay transports. The new feed state comes with a shutdown sender and receiver:
// the receiver goes to the spawned client, and the sender goes to display_then_stop, which holds
// the console until the display returns. The client is spawned before the forwarders take its
// channels.
Result<TuiOutcome> run_relay_feed(RelayKind kind, std::string url, std::string symbol,
                                  const Args& args, const RunDisplay& display) {
    SpawnTogether one_worker;  // the client and its forwarders trade batches at wire speed
    auto [state, shutdown_tx, shutdown_rx] = new_feed_state(symbol, args);
    // A copy, since args is only borrowed and the key is moved into the client.
    std::optional<std::string> api_key = args.api_key;
    RelayChannels channels =
        kind == RelayKind::Quic
            ? spawn_quic_relay_client(std::move(url), std::move(symbol), std::move(api_key),
                                      args.luld_enabled, std::move(shutdown_rx))
            : spawn_ws_relay_client(std::move(url), std::move(symbol), std::move(api_key),
                                    args.luld_enabled, std::move(shutdown_rx));
    start_relay_forwarders(std::move(channels), state);
    return display_then_stop(std::move(state), std::move(shutdown_tx), display);
}

}  // namespace

std::string effective_protocol(const Args& args) {
    return args.direct ? std::string(protocol_word::kDirect) : args.protocol;
}

Result<TuiOutcome> run_quic_feed(std::string url, std::string symbol, const Args& args,
                                 const RunDisplay& display) {
    return run_relay_feed(RelayKind::Quic, std::move(url), std::move(symbol), args, display);
}

Result<TuiOutcome> run_ws_feed(std::string url, std::string symbol, const Args& args,
                               const RunDisplay& display) {
    return run_relay_feed(RelayKind::WebSocket, std::move(url), std::move(symbol), args, display);
}

// The connect step gets its own copies of the symbol and the receiver. The symbol is still needed
// for the LULD feed, and fresh.shutdown_rx is moved into that feed later. The LULD lambda captures
// by reference, so it refers to this coroutine's locals.
boost::asio::awaitable<Result<TuiOutcome>> run_direct_feed(std::string symbol, Args args,
                                                           RunDisplay display) {
    SpawnTogether one_worker;  // the API client and its forwarders trade batches
    NewFeedState fresh = new_feed_state(symbol, args);
    FeedState& state = fresh.state;
    std::string connect_symbol = symbol;
    ShutdownReceiver connect_shutdown = fresh.shutdown_rx;
    Result<IbkrChannels> connected = co_await connect_ibkr_and_subscribe(
        std::move(connect_symbol), args, std::move(connect_shutdown));
    // On failure nothing listens to the signal yet: it is dropped unset with the values.
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    start_ibkr_forwarders(std::move(*connected), state, [&] {
        return spawn_luld_feed(luld_url_from_relay_url(args.remote), symbol, state.luld_active,
                               state.show_luld, args.api_key, std::move(fresh.shutdown_rx));
    });
    // state is a reference into fresh.state, and both are handed over only after the forwarders
    // have started.
    co_return display_then_stop(std::move(fresh.state), std::move(fresh.shutdown_tx), display);
}

// Only the option-derived copies are refreshed and the symbol stays as it was, so the next pass
// picks its transport from the new effective protocol. Each URL in the log line passes through
// redact_api_key first.
void reload_settings(FeedLoopState& loop) {
    // Only the dialog's save ends a display so: the reload shares that Enter's lock wait.
    apply_saved_settings(reload_after_dialog_save(), loop.args);
    loop.remote = loop.args.remote;
    loop.quic_url = loop.args.quic_url;
    loop.tunnel_quic_url = loop.args.tunnel_quic_url;
    loop.protocol = effective_protocol(loop.args);
    TW_INFO(log_target::kApp, "Settings reloaded (protocol={}, remote={}, quic={}, tunnel_quic={})",
            loop.protocol, redact_api_key(loop.remote), redact_api_key(loop.quic_url),
            redact_api_key(loop.tunnel_quic_url));
}

boost::asio::awaitable<Result<void>> run_feed_loop(Args args, std::string symbol,
                                                   std::string protocol, std::string remote,
                                                   std::string quic_url,
                                                   std::string tunnel_quic_url,
                                                   RunDisplay display) {
    FeedLoopState loop{std::move(args),   std::move(symbol),   std::move(protocol),
                       std::move(remote), std::move(quic_url), std::move(tunnel_quic_url)};
    // The loop fields are copied for each run because the run functions take their strings and
    // options by value, and the next pass still needs them. The tunnel and direct coroutines also
    // get their own copy of the display.
    for (;;) {
        // Each run gets its own copies; co_await stays out of larger expressions.
        std::string run_symbol = loop.symbol;
        Args run_args = loop.args;
        Result<TuiOutcome> outcome;
        switch (feed_transport(loop.protocol)) {
            case FeedTransport::QuicRelay:
                outcome = run_quic_feed(loop.quic_url, std::move(run_symbol), run_args, display);
                break;
            case FeedTransport::QuicTunnel: {
                std::string tunnel_url = loop.tunnel_quic_url;
                RunDisplay run_display = display;
                Result<TuiOutcome> run =
                    co_await run_quic_tunnel_session(std::move(tunnel_url), std::move(run_symbol),
                                                     std::move(run_args), std::move(run_display));
                outcome = std::move(run);
                break;
            }
            case FeedTransport::Direct: {
                RunDisplay run_display = display;
                Result<TuiOutcome> run = co_await run_direct_feed(
                    std::move(run_symbol), std::move(run_args), std::move(run_display));
                outcome = std::move(run);
                break;
            }
            case FeedTransport::WebSocketRelay:
                outcome = run_ws_feed(loop.remote, std::move(run_symbol), run_args, display);
                break;
        }

        // A run error ends the loop and is returned as it is; only a successful outcome is acted
        // on.
        if (!outcome) co_return std::unexpected(std::move(outcome.error()));
        switch (outcome->kind) {
            case TuiOutcome::Kind::Quit:
                co_return Result<void>{};
            case TuiOutcome::Kind::SwitchSymbol:
                TW_INFO(log_target::kApp, "Switching symbol: {} -> {}", loop.symbol,
                        outcome->symbol);
                // The new symbol replaces the old one for every later run; the options, URLs and
                // protocol stay as they were.
                loop.symbol = std::move(outcome->symbol);
                break;
            case TuiOutcome::Kind::ReloadSettings:
                reload_settings(loop);
                break;
        }
    }
}

}  // namespace tarnwick
