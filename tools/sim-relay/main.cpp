// sim-relay: a stand-in for the pelorin relay on 127.0.0.1, serving a simulated market for
// whatever symbol a client subscribes to: over QUIC, and over plain WebSocket (the Level II
// endpoint /api/ws/l2 and the LULD band feed /api/ws/luld). The QUIC certificate comes from
// a throw-away CA made at start, or with --ca-dir from a CA kept in that folder across
// restarts; point SSL_CERT_FILE at the printed CA file.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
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

#include "fixtures/test_ca/test_ca.hpp"
#include "quic/quic.hpp"
#include "sim-relay/sim_market.hpp"
#include "sim-relay/ws_endpoint.hpp"
#include "simkit/frame_encoder.hpp"

namespace {

using boost::asio::awaitable;
using namespace tarnwick;

constexpr auto kStep = std::chrono::milliseconds(20);

awaitable<bool> send_frame(quic::Connection conn, quic::Bytes frame) {
    if (frame.size() <= conn.max_datagram_size()) {
        auto sent = co_await conn.send_datagram_paced(std::move(frame));
        co_return static_cast<bool>(sent);
    }
    // Too large for a datagram: a length-prefixed unidirectional stream.
    auto stream = co_await conn.open_uni_stream();
    if (!stream) co_return false;
    const auto n = static_cast<std::uint32_t>(frame.size());
    // Sized once and filled: GCC 12 takes an insert after a four-byte list for an
    // out-of-bounds copy (-Warray-bounds).
    quic::Bytes wire(4 + frame.size());
    wire[0] = static_cast<std::uint8_t>(n >> 24);
    wire[1] = static_cast<std::uint8_t>(n >> 16);
    wire[2] = static_cast<std::uint8_t>(n >> 8);
    wire[3] = static_cast<std::uint8_t>(n);
    std::copy(frame.begin(), frame.end(), wire.begin() + 4);
    auto w = co_await stream->write_all(wire);
    co_return w && stream->finish();
}

awaitable<void> feed(quic::Connection conn, std::string symbol, std::uint64_t seed) {
    sim::SimMarket market(symbol, seed);
    std::uint64_t seq = 0;
    for (auto& m : market.opening())
        if (!co_await send_frame(conn, simkit::encode_frame(++seq, m))) co_return;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!conn.is_closed()) {
        timer.expires_after(kStep);
        co_await timer.async_wait(boost::asio::use_awaitable);
        for (auto& m : market.step())
            if (!co_await send_frame(conn, simkit::encode_frame(++seq, m))) co_return;
    }
}

awaitable<void> serve(quic::Connection conn, std::uint64_t seed) {
    auto control = co_await conn.accept_bidi_stream();
    if (!control) co_return;
    std::string line;
    bool feeding = false;
    for (;;) {
        std::uint8_t byte = 0;
        auto n = co_await control->recv.read_some(std::span<std::uint8_t>(&byte, 1));
        if (!n || *n == 0) break;
        if (byte != '\n') {
            if (line.size() < 65536) line.push_back(static_cast<char>(byte));
            continue;
        }
        auto msg = nlohmann::json::parse(line, nullptr, false);
        line.clear();
        if (!msg.is_object() || !msg.contains("action") || !msg["action"].is_string()) continue;
        const auto action = msg["action"].get<std::string>();
        if (action == "auth") {
            (void)co_await control->send.write_all(std::string_view("{\"status\":\"ok\"}\n"));
        } else if (action == "subscribe" && !feeding && msg.contains("symbol") &&
                   msg["symbol"].is_string()) {
            feeding = true;
            const auto symbol = msg["symbol"].get<std::string>();
            std::cout << "sim-relay: " << conn.remote_address() << " subscribed to " << symbol
                      << std::endl;
            boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                                  feed(conn, symbol, seed), boost::asio::detached);
        }
    }
    co_await conn.wait_closed();
}

// The CA and leaf kept in `dir`: made on the first start, the same on every later one, so a
// viewer that trusts the CA reconnects after the relay restarts. A set that is incomplete
// or about to expire is made anew.
Result<test::TestCa> kept_ca(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail("cannot create " + dir.string() + ": " + ec.message());
    fs::permissions(dir, fs::perms::owner_all, ec);
    const fs::path kept[] = {dir / "ca.pem", dir / "ca.key", dir / "leaf.pem", dir / "leaf.key"};
    const bool whole = std::all_of(std::begin(kept), std::end(kept),
                                   [](const fs::path& p) { return fs::exists(p); });
    constexpr std::chrono::hours kDay{24};
    if (!whole || test::expires_within(dir / "ca.pem", kDay) ||
        test::expires_within(dir / "leaf.pem", kDay))
        for (const auto& p : kept) fs::remove(p, ec);
    auto ca = test::make_test_ca(dir);
    if (!ca) return ca;
    // The keys are private: owner only, whatever the umask was.
    for (const auto& key : {dir / "ca.key", ca->leaf_key})
        fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write, ec);
    return ca;
}

awaitable<void> accept_loop(quic::Server server) {
    std::uint64_t seed = 1;
    for (;;) {
        auto conn = co_await server.accept();
        if (!conn) co_return;
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor, serve(*conn, seed++),
                              boost::asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int port = 4433;
    int ws_port = 8765;
    std::optional<std::filesystem::path> ca_dir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (arg == "--ws-port" && i + 1 < argc) {
            ws_port = std::atoi(argv[++i]);
        } else if (arg == "--ca-dir" && i + 1 < argc) {
            ca_dir = argv[++i];
        } else if (arg == "--ws-flood") {
            sim::set_ws_flood(true);
        } else {
            std::fprintf(stderr,
                         "usage: sim-relay [--port N] [--ws-port N] [--ca-dir DIR] [--ws-flood]\n");
            return 2;
        }
    }
    if (port < 0 || port > 65535 || ws_port < 0 || ws_port > 65535) {
        std::fprintf(stderr, "sim-relay: ports are 0 to 65535\n");
        return 2;
    }
    const auto dir = ca_dir ? *ca_dir
                            : std::filesystem::temp_directory_path() /
                                  ("tarnwick-sim-relay-" + std::to_string(::getpid()));
    auto ca = ca_dir ? kept_ca(dir) : test::make_test_ca(dir);
    if (!ca) {
        std::fprintf(stderr, "sim-relay: %s\n", ca.error().message().c_str());
        return 1;
    }
    boost::asio::io_context io;
    quic::ServerConfig config;
    config.alpn = {"pelorin-l2"};
    config.certificate_file = ca->leaf_cert.string();
    config.private_key_file = ca->leaf_key.string();
    auto server = quic::Server::bind(config,
                                     quic::UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                       static_cast<unsigned short>(port)),
                                     io.get_executor());
    if (!server) {
        std::fprintf(stderr, "sim-relay: %s\n", server.error().message().c_str());
        return 1;
    }
    auto ws = sim::start_ws_endpoint(io, static_cast<std::uint16_t>(ws_port));
    if (!ws) {
        std::fprintf(stderr, "sim-relay: %s\n", ws.error().c_str());
        return 1;
    }
    std::cout << "sim-relay: listening on quic://127.0.0.1:" << server->local_address().port()
              << "\nsim-relay: listening on ws://127.0.0.1:" << *ws
              << "/api/ws/l2 (LULD feed ws://127.0.0.1:" << *ws << "/api/ws/luld)"
              << "\nsim-relay: CA " << ca->ca_cert.string() << std::endl;
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    boost::asio::steady_timer grace(io);
    signals.async_wait([&](auto, int) {
        // Let every connection close and its coroutines end before the loop stops.
        server->stop_accepting();
        server->close_all(0, "relay stopped");
        sim::stop_ws_endpoint();
        grace.expires_after(std::chrono::milliseconds(300));
        grace.async_wait([&](auto) { io.stop(); });
    });
    boost::asio::co_spawn(io, accept_loop(*server), boost::asio::detached);
    io.run();
    if (!ca_dir) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    return 0;
}
