/*
 * Serves WebSocket clients on one loopback TCP port: each connection is checked for a TLS hello,
 * its HTTP upgrade is read, and its path selects the L2 or the LULD feed. Per session, read_client
 * is the only reader and records the subscription in SessionState, while a feed coroutine waits
 * for the symbol, joins the hub's market and writes. Globals hold the hub, the TLS context, the
 * acceptor and weak references to sessions, so stop_ws_endpoint can close them all;
 * start_ws_endpoint must run before any connection arrives.
 */
#include "sim-relay/ws_endpoint.hpp"

#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "core/escape.hpp"
#include "sim-relay/market_hub.hpp"
#include "simkit/frame_encoder.hpp"
#include "simkit/relay_words.hpp"
#include "simkit/ws_frame.hpp"

namespace tarnwick::sim {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::awaitable;
using asio::use_awaitable;

// The feed timer tick; the same 20 ms as the hub's market step.
constexpr auto kStep = std::chrono::milliseconds(20);
constexpr std::uint64_t kStepsPerSecond = 50;
// 500 steps: in feed_luld that is 500 timer ticks, in feed_l2 500 market batches.
constexpr std::uint64_t kKeepAliveSteps = 10 * kStepsPerSecond;

enum class Feed { L2, Luld };

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;

// A base type without the stream type, so g_sessions can hold both kinds; closed is set when
// read_client ends or at stop, and both feeds check it each round.
struct SessionState {
    virtual ~SessionState() = default;
    virtual void close_socket() = 0;
    std::optional<std::string> symbol;  // set by the first subscribe
    bool luld = false;                  // "subscribe_luld" seen (L2 feed only)
    bool closed = false;
};

// Ws: PlainWs (ws://) or TlsWs (wss://); both are served on the one port.
template <class Ws>
struct Session final : SessionState {
    template <class... Args>
    explicit Session(Args&&... args) : ws(std::forward<Args>(args)...) {}
    // Closes the TCP socket under any TLS and WebSocket layers, ignoring errors, so pending reads
    // and writes on it fail and their coroutines end.
    void close_socket() override {
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).close(ignored);
    }
    Ws ws;
};

// Weak, so the list never keeps a session alive; expired entries are pruned on each accept and all
// are dropped at stop.
std::vector<std::weak_ptr<SessionState>> g_sessions;
bool g_flood = false;
std::shared_ptr<tcp::acceptor> g_acceptor;
std::optional<ssl::context> g_tls;
MarketHub* g_hub = nullptr;

// Rounds to whole cents: 101.2345 becomes 101.23.
double cents(double price) {
    return std::round(price * 100.0) / 100.0;
}

// The band now: the mid plus and minus 10%, in cents, without an indicator. With mid 100.004,
// 110.00 and 90.00.
Luld band_of(const MarketFeed& market, const std::string& symbol) {
    return Luld{symbol, cents(market.mid() * 1.1), cents(market.mid() * 0.9), std::nullopt};
}

// The symbol's market; none, and a line saying so, when the hub refuses it.
std::shared_ptr<MarketFeed> join_market(const std::string& symbol, bool messages) {
    // Returns the hub's answer as is, after printing a line when it refuses.
    auto market = g_hub->subscribe(symbol, messages);
    if (!market)
        std::cout << "sim-relay: ws subscription refused: too many symbols at once, or too long"
                     " a one"
                  << std::endl;
    return market;
}

template <class Ws>
awaitable<bool> send_text(Session<Ws>& s, std::string text) {
    // The same stream carries binary frames too, so the mode is set before each write.
    s.ws.text(true);
    auto [ec, n] = co_await s.ws.async_write(asio::buffer(text), as_tuple(use_awaitable));
    co_return !ec;
}

template <class Ws>
awaitable<bool> send_frame(Session<Ws>& s, std::uint64_t seq, const L2Message& message) {
    // The frame is one MessagePack map, sent as a binary message.
    auto bytes = simkit::encode_frame(seq, message);
    s.ws.binary(true);
    auto [ec, n] = co_await s.ws.async_write(asio::buffer(bytes), as_tuple(use_awaitable));
    co_return !ec;
}

// Depth frames back to back, framed here and written below Beast in large chunks (one
// Beast write per frame would make this side the bottleneck). Only this loop writes.
// The sequence numbers start again with every chunk: a step back is no gap.
template <class Ws>
awaitable<void> flood_depth(std::shared_ptr<Session<Ws>> s, std::string symbol, std::uint64_t seq) {
    // Builds 4096 frames once: positions cycle 0 to 19, every fifth frame is operation 2, sides
    // alternate starting with ask, and i = 9 gives a bid at position 9, operation 2, price 100.09,
    // size 102. Sequence numbers run seq + 1 to seq + 4096 and repeat with every chunk.
    constexpr int kFramesPerChunk = 4096;
    std::string wire;
    for (int i = 0; i < kFramesPerChunk; ++i) {
        const auto position = static_cast<std::int32_t>(i % 20);
        Depth depth{symbol,
                    position,
                    i % 5 == 4 ? 2 : 1,
                    i % 2 ? "bid" : "ask",
                    100.0 + (i % 20) * 0.01,
                    100 + i % 7,
                    "ARCA"};
        simkit::append_binary_frame(
            wire, simkit::encode_frame(seq + 1 + static_cast<std::uint64_t>(i), depth));
    }
    // The same bytes are written until the session closes or a write fails.
    while (!s->closed) {
        auto [ec, n] = co_await asio::async_write(s->ws.next_layer(), asio::buffer(wire),
                                                  as_tuple(use_awaitable));
        if (ec) co_return;
    }
}

// Keep-alives of both kinds: a "Ping" text and a WebSocket ping.
template <class Ws>
awaitable<bool> keep_alive(Session<Ws>& s) {
    // A JSON text with the ping type, then a protocol ping; false if either write fails.
    nlohmann::ordered_json ping = {{simkit::kTypeKey, simkit::kPingType}};
    if (!co_await send_text(s, ping.dump())) co_return false;
    auto [ec] = co_await s.ws.async_ping(websocket::ping_data("sim"), as_tuple(use_awaitable));
    co_return !ec;
}

template <class Ws>
awaitable<void> feed_l2(std::shared_ptr<Session<Ws>> s) {
    // Polls every step until read_client records a symbol or the session closes.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!s->symbol && !s->closed) {
        timer.expires_after(kStep);
        co_await timer.async_wait(as_tuple(use_awaitable));
    }
    if (s->closed) co_return;
    const std::string symbol = *s->symbol;
    // Joined only once the symbol is known; the market keeps stepping while this coroutine holds
    // it.
    auto market = join_market(symbol, true);
    if (!market) co_return;
    std::uint64_t seq = 0;
    // A status text goes first, before any binary frame.
    nlohmann::ordered_json status = {{simkit::kTypeKey, simkit::kStatusType},
                                     {"message", "subscribed " + symbol}};
    if (!co_await send_text(*s, status.dump())) co_return;
    // The first batch starts with the opening: contract information, the band, the book.
    auto opening = co_await market->next();
    for (auto& m : opening) {
        // The opening's band is skipped; a band for a subscribe_luld client comes from band_of
        // below.
        if (std::holds_alternative<Luld>(m)) continue;  // only with "subscribe_luld"
        if (!co_await send_frame(*s, ++seq, m)) co_return;
    }
    if (g_flood) {
        // The flood never reads the market, so the feed is released and the market can stop if no
        // one else uses it.
        market.reset();
        co_await flood_depth(s, symbol, seq);
        co_return;
    }
    // The first band goes out once, on the first round after subscribe_luld; afterwards one every
    // 250 batches.
    bool band_sent = false;
    for (std::uint64_t step = 1; !s->closed; ++step) {
        if (s->luld && !band_sent) {
            band_sent = true;
            if (!co_await send_frame(*s, ++seq, band_of(*market, symbol))) co_return;
        }
        auto batch = co_await market->next();
        if (batch.empty()) co_return;
        for (auto& m : batch) {
            // The market's own bands are never forwarded; this endpoint sends only bands from
            // band_of.
            if (std::holds_alternative<Luld>(m)) continue;
            if (!co_await send_frame(*s, ++seq, m)) co_return;
        }
        if (s->luld && step % (5 * kStepsPerSecond) == 0)
            if (!co_await send_frame(*s, ++seq, band_of(*market, symbol))) co_return;
        // A failed keep-alive ends the feed like a failed frame.
        if (step % kKeepAliveSteps == 0 && !co_await keep_alive(*s)) co_return;
    }
}

template <class Ws>
awaitable<void> feed_luld(std::shared_ptr<Session<Ws>> s) {
    // Sends JSON texts, not MessagePack: a band every 50 ticks, about once a second, starting at
    // tick 0.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!s->symbol && !s->closed) {
        timer.expires_after(kStep);
        co_await timer.async_wait(as_tuple(use_awaitable));
    }
    if (s->closed) co_return;
    const std::string symbol = *s->symbol;
    // Only to keep the market running and read its price.
    auto market = join_market(symbol, false);
    if (!market) co_return;
    for (std::uint64_t step = 0; !s->closed; ++step) {
        if (step % kStepsPerSecond == 0) {
            const Luld band = band_of(*market, symbol);
            nlohmann::ordered_json text = {
                {simkit::kTypeKey, simkit::kLuldType},
                {simkit::kSymbolKey, symbol},
                {simkit::kDataKey,
                 {{simkit::kLimitUpKey, band.limit_up}, {simkit::kLimitDownKey, band.limit_down}}}};
            if (!co_await send_text(*s, text.dump())) co_return;
        }
        // step > 0, so no keep-alive comes before the first 500 ticks.
        if (step > 0 && step % kKeepAliveSteps == 0 && !co_await keep_alive(*s)) co_return;
        timer.expires_after(kStep);
        co_await timer.async_wait(as_tuple(use_awaitable));
    }
}

// Reads the client's texts: subscriptions and pongs.
template <class Ws>
awaitable<void> read_client(std::shared_ptr<Session<Ws>> s, Feed feed) {
    // The session's only reader; any read error, including a closed socket, ends it and marks the
    // session closed, which stops its feed. Only the first subscribe counts, subscribe_luld counts
    // only on the L2 path, and everything else, pongs included, is ignored.
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await s->ws.async_read(buffer, as_tuple(use_awaitable));
        if (ec) break;
        if (s->ws.got_text()) {
            auto msg =
                nlohmann::json::parse(beast::buffers_to_string(buffer.cdata()), nullptr, false);
            const std::string action_key(simkit::kActionKey);
            const std::string symbol_key(simkit::kSymbolKey);
            if (msg.is_object() && msg.contains(action_key) && msg[action_key].is_string()) {
                const auto action = msg[action_key].get<std::string>();
                const bool has_symbol = msg.contains(symbol_key) && msg[symbol_key].is_string();
                if (action == simkit::kSubscribeAction && has_symbol && !s->symbol) {
                    s->symbol = msg[symbol_key].get<std::string>();
                    std::cout << "sim-relay: ws " << (feed == Feed::L2 ? "L2" : "LULD")
                              << " subscribed to " << escape_controls(*s->symbol) << std::endl;
                } else if (action == simkit::kSubscribeLuldAction && feed == Feed::L2) {
                    s->luld = true;
                }
            }
        }
        // Emptied after each message, so the next parse sees only the next message.
        buffer.consume(buffer.size());
    }
    s->closed = true;
}

// `buffer` holds what was read ahead of the HTTP request.
template <class Ws>
awaitable<void> serve_session(std::shared_ptr<Session<Ws>> s, beast::flat_buffer buffer,
                              std::string_view scheme) {
    // buffer may already hold the start of the request, read while checking for TLS, so the
    // request is read through it.
    http::request<http::string_body> request;
    auto [read_error, size] =
        co_await http::async_read(s->ws.next_layer(), buffer, request, as_tuple(use_awaitable));
    if (read_error) co_return;
    const std::string target(request.target());
    // The query string, which may carry api_key, is cut off before the path is matched.
    const std::string path = target.substr(0, target.find('?'));
    std::optional<Feed> feed;
    if (path == simkit::kL2FeedPath) feed = Feed::L2;
    if (path == simkit::kLuldFeedPath) feed = Feed::Luld;
    // Unknown paths and requests without an upgrade get a 404 and the session ends without
    // becoming a WebSocket.
    if (!feed || !websocket::is_upgrade(request)) {
        http::response<http::string_body> response(http::status::not_found, request.version());
        response.body() = "no such endpoint\n";
        response.prepare_payload();
        co_await http::async_write(s->ws.next_layer(), response, as_tuple(use_awaitable));
        co_return;
    }
    // Any key is accepted; it is never printed.
    const bool keyed = target.find("api_key=") != std::string::npos;
    std::cout << "sim-relay: " << scheme << " connection to " << path
              << (keyed ? " with" : " without") << " an API key" << std::endl;
    auto [accept_error] = co_await s->ws.async_accept(request, as_tuple(use_awaitable));
    if (accept_error) co_return;
    auto executor = co_await asio::this_coro::executor;
    // The feed runs beside this coroutine, which then stays as the reader; both hold s.
    asio::co_spawn(executor, *feed == Feed::L2 ? feed_l2(s) : feed_luld(s), asio::detached);
    co_await read_client(s, *feed);
}

// A TLS client hello makes it wss, anything else plain ws.
awaitable<void> serve(tcp::socket socket) {
    // async_detect_ssl keeps the bytes it reads in buffer, so none of the client's data is lost.
    beast::flat_buffer buffer;
    auto [detect_error, tls] =
        co_await beast::async_detect_ssl(socket, buffer, as_tuple(use_awaitable));
    if (detect_error) co_return;
    if (!tls) {
        auto s = std::make_shared<Session<PlainWs>>(std::move(socket));
        // Registered before serving, so stop_ws_endpoint can close it at any stage.
        g_sessions.push_back(s);
        co_await serve_session(s, std::move(buffer), "ws");
        co_return;
    }
    auto s = std::make_shared<Session<TlsWs>>(std::move(socket), *g_tls);
    g_sessions.push_back(s);
    auto [handshake_error, used] = co_await s->ws.next_layer().async_handshake(
        ssl::stream_base::server, buffer.data(), as_tuple(use_awaitable));
    if (handshake_error) co_return;
    buffer.consume(used);
    co_await serve_session(s, std::move(buffer), "wss");
}

awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
        // An error, such as the acceptor closed by stop_ws_endpoint, ends the loop.
        auto [ec, socket] = co_await acceptor->async_accept(as_tuple(use_awaitable));
        if (ec) co_return;
        boost::system::error_code ignored;
        // Nagle's delay is turned off so small frames go out at once; a failure is ignored.
        socket.set_option(tcp::no_delay(true), ignored);
        std::erase_if(g_sessions, [](const auto& w) { return w.expired(); });
        asio::co_spawn(acceptor->get_executor(), serve(std::move(socket)), asio::detached);
    }
}

}  // namespace

std::expected<std::uint16_t, std::string> start_ws_endpoint(asio::io_context& io,
                                                            std::uint16_t port, const TlsFiles& tls,
                                                            MarketHub& hub) {
    boost::system::error_code ec;
    // The globals are set before listening, since every accepted connection uses them.
    g_hub = &hub;
    g_tls.emplace(ssl::context::tls_server);
    // SSLv2, SSLv3, TLS 1.0 and 1.1 are turned off, leaving TLS 1.2 and later.
    g_tls->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                       ssl::context::no_tlsv1_1);
    g_tls->use_certificate_chain_file(tls.certificate_file, ec);
    // The key is loaded only if the certificate chain loaded; either failure is returned as text.
    if (!ec) g_tls->use_private_key_file(tls.private_key_file, ssl::context::pem, ec);
    if (ec) return std::unexpected("TLS certificate for wss: " + ec.message());
    auto acceptor = std::make_shared<tcp::acceptor>(io);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    // Each step runs only if the last one succeeded, and the first error is reported with the
    // port.
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return std::unexpected("WebSocket listener on port " + std::to_string(port) + ": " +
                               ec.message());
    // The port actually bound is returned, which main prints.
    const auto bound = acceptor->local_endpoint().port();
    // Kept so stop_ws_endpoint can close it.
    g_acceptor = acceptor;
    asio::co_spawn(io, accept_loop(acceptor), asio::detached);
    return bound;
}

// Read when an L2 feed starts, so it must be set before clients subscribe.
void set_ws_flood(bool flood) {
    g_flood = flood;
}

void stop_ws_endpoint() {
    boost::system::error_code ignored;
    // Closing makes the pending accept fail and accept_loop end.
    if (g_acceptor) g_acceptor->close(ignored);
    // The acceptor goes with its io_context, not at exit after it.
    g_acceptor.reset();
    for (auto& weak : g_sessions)
        if (auto s = weak.lock()) {
            // closed is set before the socket closes, so a feed that wakes sees it and stops
            // rather than write again.
            s->closed = true;
            s->close_socket();
        }
    g_sessions.clear();
}

}  // namespace tarnwick::sim
