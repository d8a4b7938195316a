// sim-relay: a stand-in for the pelorin relay on 127.0.0.1, serving a simulated market for
// whatever symbol a client subscribes to: over QUIC, and over WebSocket, ws or wss on the
// one port (the Level II endpoint /api/ws/l2 and the LULD band feed /api/ws/luld). With
// --tunnel-gateway its QUIC port also serves the tunnel service (ALPN pelorin-tunnel),
// which carries the service "ibkr" to a gateway on 127.0.0.1. The certificate comes from a
// throw-away CA made at start, or with --ca-dir from a CA kept in that folder across
// restarts; point SSL_CERT_FILE at the printed CA file.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/escape.hpp"
#include "quic/quic.hpp"
#include "sim-relay/market_hub.hpp"
#include "sim-relay/ws_endpoint.hpp"
#include "simkit/frame_encoder.hpp"
#include "simkit/relay_words.hpp"
#include "simkit/test_ca.hpp"
#include "simkit/tunnel_service.hpp"

namespace {

using boost::asio::awaitable;
using namespace tarnwick;

// The L2 protocol's ALPN, always offered; accept_loop sends every connection that is not a tunnel
// one to serve.
constexpr std::string_view kL2Alpn = "pelorin-l2";

// What a QUIC subscriber asked for; the control stream's reader sets it, the feed reads it.
struct Subscription {
    // Shared by pointer between serve, which sets it at most once, and feed, which checks it; both
    // run on the one io thread, so a plain bool needs no lock.
    bool luld = false;  // "subscribe_luld" seen
};

// Returns false when the frame could not be sent, which ends the caller's feed. A frame of up to
// max_datagram_size bytes goes as one paced datagram; a larger one goes alone on a new
// unidirectional stream, and counts as sent only if both the write and the finish succeed.
awaitable<bool> send_frame(quic::Connection conn, quic::Bytes frame) {
    if (frame.size() <= conn.max_datagram_size()) {
        auto sent = co_await conn.send_datagram_paced(std::move(frame));
        co_return static_cast<bool>(sent);
    }
    // Too large for a datagram: a length-prefixed unidirectional stream.
    auto stream = co_await conn.open_uni_stream();
    if (!stream) co_return false;
    auto w = co_await stream->write_all(simkit::length_prefixed(frame));
    co_return w && stream->finish();
}

// LULD bands go only to a subscriber that asked for them: until it has, the latest band is
// held back, and sent once it asks ("subscribe_luld" follows "subscribe").
awaitable<void> feed(quic::Connection conn, std::shared_ptr<sim::MarketFeed> market,
                     std::shared_ptr<const Subscription> subscription) {
    // Per-connection numbering: the first frame sent is 1 and each frame actually sent, a released
    // band included, takes the next number; held bands that are replaced use none.
    std::uint64_t seq = 0;
    // At most one band is held: a newer band replaces an older one, so a late LULD subscriber gets
    // only the latest.
    std::optional<L2Message> held_band;
    while (!conn.is_closed()) {
        // Checked only at the top of each round, so a band held while this coroutine waited in
        // next() goes out after that batch has been sent.
        if (subscription->luld && held_band) {
            if (!co_await send_frame(conn, simkit::encode_frame(++seq, *held_band))) co_return;
            held_band.reset();
        }
        // Suspends until the shared market's next step; an empty batch comes only from a closed
        // feed and ends this coroutine, which drops market and so unsubscribes.
        auto batch = co_await market->next();
        if (batch.empty()) co_return;
        for (auto& m : batch) {
            if (std::holds_alternative<Luld>(m) && !subscription->luld) {
                held_band = std::move(m);
                continue;
            }
            if (!co_await send_frame(conn, simkit::encode_frame(++seq, m))) co_return;
        }
    }
}

// Reads only the first bidirectional stream the client opens, as newline-terminated JSON commands,
// one byte per read. A line keeps at most its first 65536 bytes; the rest up to the newline is
// dropped.
awaitable<void> serve(quic::Connection conn, std::shared_ptr<sim::MarketHub> hub) {
    auto control = co_await conn.accept_bidi_stream();
    if (!control) co_return;
    std::string line;
    std::shared_ptr<Subscription> subscription;
    for (;;) {
        std::uint8_t byte = 0;
        auto n = co_await control->recv.read_some(std::span<std::uint8_t>(&byte, 1));
        // A read error or end of stream stops command handling, but the coroutine still waits for
        // the connection to close, so an already spawned feed keeps running.
        if (!n || *n == 0) break;
        if (byte != '\n') {
            if (line.size() < 65536) line.push_back(static_cast<char>(byte));
            continue;
        }
        // Parsed without exceptions: bad JSON yields a value that is not an object, and the line
        // is skipped.
        auto msg = nlohmann::json::parse(line, nullptr, false);
        line.clear();
        const std::string action_key(simkit::kActionKey);
        const std::string symbol_key(simkit::kSymbolKey);
        if (!msg.is_object() || !msg.contains(action_key) || !msg[action_key].is_string()) continue;
        const auto action = msg[action_key].get<std::string>();
        // Every auth request gets the OK reply, whatever it carries; a failed write is ignored.
        if (action == simkit::kAuthAction) {
            (void)co_await control->send.write_all(simkit::kAuthOkReply);
        } else if (action == simkit::kSubscribeAction && !subscription &&
                   msg.contains(symbol_key) && msg[symbol_key].is_string()) {
            // Created before the hub is asked, so a refused symbol still uses up this connection's
            // one subscribe and later subscribe lines are ignored.
            subscription = std::make_shared<Subscription>();
            const auto symbol = msg[symbol_key].get<std::string>();
            auto market = hub->subscribe(symbol);
            if (!market) {
                std::cout << "sim-relay: " << conn.remote_address()
                          << " refused: too many symbols at once, or too long a one" << std::endl;
                continue;
            }
            std::cout << "sim-relay: " << conn.remote_address() << " subscribed to "
                      << escape_controls(symbol) << std::endl;
            // Runs detached on the same executor with its own copies of the connection, the market
            // feed and the subscription, so it outlives this loop; it ends when the connection
            // closes or a send fails.
            boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                                  feed(conn, std::move(market), subscription),
                                  boost::asio::detached);
        } else if (action == simkit::kSubscribeLuldAction && subscription && !subscription->luld) {
            // Accepted only after a subscribe and only once; from here feed passes bands straight
            // through and releases a held one.
            subscription->luld = true;
            std::cout << "sim-relay: " << conn.remote_address() << " subscribed to LULD bands"
                      << std::endl;
        }
    }
    // Keeps serve alive, and with it the hub pointer, until the connection ends.
    co_await conn.wait_closed();
}

// The tunnel service shares the QUIC port: the ALPN the client chose decides the protocol.
awaitable<void> accept_loop(quic::Server server, std::shared_ptr<sim::MarketHub> hub,
                            std::shared_ptr<simkit::TunnelServer> tunnel) {
    // Runs until accept fails; each connection is handed off without waiting for it to finish.
    for (;;) {
        auto conn = co_await server.accept();
        if (!conn) co_return;
        // Routed by the negotiated ALPN; with no tunnel server, every connection goes to serve.
        if (tunnel && conn->alpn() == simkit::kTunnelAlpn) {
            std::cout << "sim-relay: tunnel connection from " << conn->remote_address()
                      << std::endl;
            // Not awaited: the tunnel server takes the connection and this loop accepts the next
            // one.
            tunnel->serve(*conn);
            continue;
        }
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor, serve(*conn, hub),
                              boost::asio::detached);
    }
}

// Accepts only a whole decimal number from 0 to 65535 and leaves port untouched otherwise: "443x",
// "", "-1" and "70000" all fail. 0 passes; the ports printed at start are read back from the bound
// listeners.
bool read_port(const char* text, int& port) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 0 || v > 65535) return false;
    port = static_cast<int>(v);
    return true;
}

// Printed for any argument main does not accept; the 2 becomes the exit status.
int usage() {
    std::fputs(
        "usage: sim-relay [--port N] [--ws-port N] [--ca-dir DIR] [--tunnel-gateway PORT]"
        " [--ws-flood]\n"
        "  --port N               QUIC port (4433)\n"
        "  --ws-port N            WebSocket port, ws and wss (8765)\n"
        "  --ca-dir DIR           keep the CA in DIR across restarts\n"
        "  --tunnel-gateway PORT  serve the tunnel on the QUIC port, to 127.0.0.1:PORT\n"
        "  --ws-flood             depth frames as fast as a WebSocket takes them\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 4433;
    int ws_port = 8765;
    int gateway_port = 0;
    std::optional<std::filesystem::path> ca_dir;
    // A flag that takes a value consumes the next argument only when it is valid; an unknown flag,
    // a missing or bad value, or --tunnel-gateway 0 falls through to usage and exits.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // True when a next argument exists to serve as the value.
        const bool valued = i + 1 < argc;
        if (arg == "--port" && valued && read_port(argv[i + 1], port)) {
            ++i;
        } else if (arg == "--ws-port" && valued && read_port(argv[i + 1], ws_port)) {
            ++i;
        } else if (arg == "--tunnel-gateway" && valued && read_port(argv[i + 1], gateway_port) &&
                   gateway_port != 0) {
            ++i;
        } else if (arg == "--ca-dir" && valued) {
            // Takes the next argument as given, even one starting with --.
            ca_dir = argv[++i];
        } else if (arg == "--ws-flood") {
            // A global that every L2 WebSocket feed reads when it starts; it is set before the
            // loop runs.
            sim::set_ws_flood(true);
        } else {
            return usage();
        }
    }
    // Without --ca-dir the CA goes to a temporary folder named after the process id, which is
    // removed once the loop ends.
    const auto dir = ca_dir ? *ca_dir
                            : std::filesystem::temp_directory_path() /
                                  ("tarnwick-sim-relay-" + std::to_string(::getpid()));
    // kept_test_ca for a --ca-dir folder, make_test_ca for the temporary one; a failure of either
    // is printed and ends the relay with status 1.
    auto ca = ca_dir ? simkit::kept_test_ca(dir) : simkit::make_test_ca(dir);
    if (!ca) {
        std::fprintf(stderr, "sim-relay: %s\n", ca.error().message().c_str());
        return 1;
    }
    boost::asio::io_context io;
    quic::ServerConfig config;
    config.alpn = {std::string(kL2Alpn)};
    // The tunnel ALPN is offered only with a gateway port, matching accept_loop, which routes on
    // it only when a tunnel server exists.
    if (gateway_port != 0) config.alpn.emplace_back(simkit::kTunnelAlpn);
    config.certificate_file = ca->leaf_cert.string();
    config.private_key_file = ca->leaf_key.string();
    // QUIC listens on loopback only, with the leaf certificate and key from the CA made above.
    auto server = quic::Server::bind(config,
                                     quic::UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                       static_cast<unsigned short>(port)),
                                     io.get_executor());
    if (!server) {
        std::fprintf(stderr, "sim-relay: %s\n", server.error().message().c_str());
        return 1;
    }
    // The hub, both endpoints and the tunnel share io's executor, and io.run below is the only
    // thread running them.
    auto hub = std::make_shared<sim::MarketHub>(io.get_executor());
    // wss uses the same leaf certificate; the result is the port actually bound, printed below.
    auto ws = sim::start_ws_endpoint(io, static_cast<std::uint16_t>(ws_port),
                                     {ca->leaf_cert.string(), ca->leaf_key.string()}, *hub);
    if (!ws) {
        std::fprintf(stderr, "sim-relay: %s\n", ws.error().c_str());
        return 1;
    }
    std::shared_ptr<simkit::TunnelServer> tunnel;
    if (gateway_port != 0)
        tunnel = std::make_shared<simkit::TunnelServer>(
            io.get_executor(),
            simkit::relay_tunnel_rules(static_cast<std::uint16_t>(gateway_port)));
    // Read back from the server rather than taken from --port.
    const auto quic_port = server->local_address().port();
    std::cout << "sim-relay: listening on quic://127.0.0.1:" << quic_port
              << "\nsim-relay: listening on ws://127.0.0.1:" << *ws
              << "/api/ws/l2 (LULD feed ws://127.0.0.1:" << *ws << "/api/ws/luld)"
              << "\nsim-relay: listening on wss://127.0.0.1:" << *ws
              << "/api/ws/l2 (the same port, TLS)";
    if (tunnel)
        std::cout << "\nsim-relay: tunnel service on quic://127.0.0.1:" << quic_port
                  << " (service ibkr to 127.0.0.1:" << gateway_port << ")";
    std::cout << "\nsim-relay: CA " << ca->ca_cert.string() << std::endl;
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    boost::asio::steady_timer grace(io);
    // Fires once and is not re-armed; the lambda captures main's locals by reference, which stay
    // valid because io.run returns before they go.
    signals.async_wait([&](auto, int) {
        // Let every connection close and its coroutines end before the loop stops.
        server->stop_accepting();
        server->close_all(0, "relay stopped");
        // Nothing to wait for here: the grace below lets the closes go out.
        if (tunnel) (void)tunnel->stop(0, "relay stopped", std::chrono::milliseconds(0));
        sim::stop_ws_endpoint();
        grace.expires_after(std::chrono::milliseconds(300));
        // io.stop ends io.run even with coroutines still suspended.
        grace.async_wait([&](auto) { io.stop(); });
    });
    // Nothing runs until io.run below; the WebSocket accept loop was already spawned by
    // start_ws_endpoint.
    boost::asio::co_spawn(io, accept_loop(*server, hub, tunnel), boost::asio::detached);
    io.run();
    // A --ca-dir folder is kept; the temporary one is removed, and a failure to remove it is
    // ignored.
    if (!ca_dir) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    return 0;
}
