/*
 * Serves QUIC tunnel connections. accept_connections spawns handle_connection for each connection,
 * which reads one auth line from the first bidirectional stream and asks TunnelRules about it. If
 * the rules accept, it spawns handle_stream for each later stream. handle_stream reads a service
 * line and then either splices the stream to a loopback TCP port or echoes it. Every coroutine
 * holds the shared State, which keeps counts, close reasons and lists of connections, tunnel send
 * halves and sockets; each change goes through update so that other threads can wait on it. stop
 * closes everything and then waits for the running coroutines to reach zero.
 */
#include "simkit/tunnel_service.hpp"

#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "simkit/relay_words.hpp"

namespace tarnwick::simkit {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace {
// Await results come back as tuples rather than exceptions, so each call checks its error code.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Longest auth or service line read; a longer one ends its stream.
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::size_t kCopyBuffer = 16 * 1024;
constexpr std::string_view kConnected = "{\"status\":\"connected\"}\n";
}  // namespace

// Held by shared_ptr in the server and in every coroutine, so it outlives the TunnelServer while
// any coroutine still runs. The mutex guards every member after `rules`. std::list is used so that
// saved iterators stay valid while other entries come and go.
struct TunnelServer::State {
    asio::any_io_executor executor;
    std::shared_ptr<TunnelRules> rules;

    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    // Incremented for each connection handled; nothing in this file decrements it.
    int connections = 0;
    int active = 0;  // coroutines still running
    // Counts streams that got their reply and are still tunnelling. It drops only after both
    // directions have ended.
    int open_tunnels = 0;
    std::vector<quic::CloseReason> closed;
    std::list<quic::Connection> live;
    std::list<quic::SendStream> tunnel_sends;
    std::list<std::shared_ptr<tcp::socket>> sockets;

    // Runs `f` on the counts under the lock, then wakes the waiters.
    template <class F>
    void update(F f) {
        {
            // The lock is released before notify_all, so woken waiters do not block straight away
            // on a held mutex.
            std::lock_guard lock(mutex);
            f();
        }
        cv.notify_all();
    }
};

namespace {

using State = TunnelServer::State;

// Counts a running coroutine, so that the owner can wait for all of them to end.
struct Active {
    // Built first in each coroutine, so its destructor runs on every way out of the coroutine.
    // stop relies on this to see `active` reach zero.
    explicit Active(std::shared_ptr<State> state) : state(std::move(state)) {
        this->state->update([&] { ++this->state->active; });
    }
    ~Active() {
        state->update([&] { --state->active; });
    }
    Active(const Active&) = delete;
    Active& operator=(const Active&) = delete;
    std::shared_ptr<State> state;
};

// One line, LF included; none when the stream ends or fails first or the line grows past
// kMaxLine. One byte a read, so that no byte behind the LF is taken from the stream.
awaitable<std::optional<std::string>> read_line(quic::RecvStream& recv) {
    // A read of zero bytes means the stream has ended. If a line reaches kMaxLine bytes with no
    // LF, nullopt is returned, and the caller then drops the stream.
    std::string line;
    std::uint8_t byte = 0;
    while (line.size() < kMaxLine) {
        auto n = co_await recv.read_some(std::span<std::uint8_t>(&byte, 1));
        if (!n || *n == 0) co_return std::nullopt;
        line.push_back(static_cast<char>(byte));
        if (byte == '\n') co_return line;
    }
    co_return std::nullopt;
}

// Copies from QUIC to TCP. A read failure closes the socket, which also ends the read in
// tcp_to_stream. A clean end only shuts down sending, so the target sees EOF but can still answer.
// A TCP write error stops the QUIC receive half with code 0.
awaitable<void> stream_to_tcp(quic::RecvStream recv, std::shared_ptr<tcp::socket> socket) {
    std::vector<std::uint8_t> buffer(kCopyBuffer);
    for (;;) {
        auto n = co_await recv.read_some(buffer);
        if (!n) {
            // A failed stream ends the target connection too.
            boost::system::error_code ignored;
            socket->close(ignored);
            co_return;
        }
        if (*n == 0) break;
        auto [ec, written] =
            co_await asio::async_write(*socket, asio::buffer(buffer.data(), *n), use_tuple);
        (void)written;
        if (ec) {
            recv.stop(0);
            co_return;
        }
    }
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_send, ignored);
}

// Copies from TCP to QUIC. EOF finishes the stream cleanly. Any other error, including a socket
// closed by stream_to_tcp or stop, resets the stream with code 0.
awaitable<void> tcp_to_stream(std::shared_ptr<tcp::socket> socket, quic::SendStream send) {
    std::vector<std::uint8_t> buffer(kCopyBuffer);
    for (;;) {
        auto [ec, n] = co_await socket->async_read_some(asio::buffer(buffer), use_tuple);
        if (ec == asio::error::eof) break;
        if (ec) {
            send.reset(0);
            co_return;
        }
        auto ok = co_await send.write_all(std::span<const std::uint8_t>(buffer.data(), n));
        if (!ok) co_return;
    }
    (void)send.finish();
}

// Used when the service has no target port: every byte comes back as sent, and the end of the
// stream is mirrored by finish.
awaitable<void> echo(quic::RecvStream recv, quic::SendStream send) {
    std::vector<std::uint8_t> buffer(kCopyBuffer);
    for (;;) {
        auto n = co_await recv.read_some(buffer);
        if (!n) co_return;
        if (*n == 0) break;
        auto ok = co_await send.write_all(std::span<const std::uint8_t>(buffer.data(), *n));
        if (!ok) co_return;
    }
    (void)send.finish();
}

// The socket connects before the reply is written, so a failed connect resets the stream with code
// 1 and the client never receives the success reply.
awaitable<void> handle_stream(std::shared_ptr<State> state, quic::BidiStream stream) {
    Active active(state);
    auto line = co_await read_line(stream.recv);
    if (!line) co_return;
    const ServiceAnswer answer = state->rules->answer_service(std::move(*line));

    std::shared_ptr<tcp::socket> socket;
    // No socket is opened for target port 0 or for a finishing answer; the null pointer is still
    // added to `sockets` below, and stop skips it.
    if (answer.target_port != 0 && !answer.finish) {
        socket = std::make_shared<tcp::socket>(state->executor);
        auto [ec] = co_await socket->async_connect(
            tcp::endpoint(asio::ip::address_v4::loopback(), answer.target_port), use_tuple);
        if (ec) {
            stream.send.reset(1);
            co_return;
        }
        // Every chunk off the stream is passed on at once, as the client wrote it.
        boost::system::error_code ignored;
        socket->set_option(tcp::no_delay(true), ignored);
    }

    Result<void> replied = co_await stream.send.write_all(std::string_view(answer.reply));
    if (!replied) co_return;
    if (answer.finish) {
        (void)stream.send.finish();
        co_return;
    }

    std::list<quic::SendStream>::iterator tracked;
    std::list<std::shared_ptr<tcp::socket>>::iterator tracked_socket;
    // Registered so that reset_tunnel_streams and stop can reach this tunnel; the iterators are
    // used to remove it again after the copy.
    state->update([&] {
        ++state->open_tunnels;
        tracked = state->tunnel_sends.insert(state->tunnel_sends.end(), stream.send);
        tracked_socket = state->sockets.insert(state->sockets.end(), socket);
    });

    if (socket) {
        // Waits for both directions to end. Each direction holds the shared socket, so the socket
        // stays open until both are done.
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(state->executor, stream_to_tcp(std::move(stream.recv), socket),
                           asio::deferred),
            asio::co_spawn(state->executor, tcp_to_stream(socket, std::move(stream.send)),
                           asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    } else {
        co_await echo(std::move(stream.recv), std::move(stream.send));
    }

    state->update([&] {
        --state->open_tunnels;
        state->tunnel_sends.erase(tracked);
        state->sockets.erase(tracked_socket);
    });
}

// The connection goes into `live` before authentication so that close_connections can reach it.
// Whatever happens, the coroutine waits for the connection to close and then records a reason. A
// connection whose auth fails stays open until the peer or close_connections ends it. `auth` keeps
// the auth stream alive until the coroutine ends.
awaitable<void> handle_connection(std::shared_ptr<State> state, quic::Connection connection) {
    Active active(state);
    std::list<quic::Connection>::iterator tracked;
    state->update([&] {
        ++state->connections;
        tracked = state->live.insert(state->live.end(), connection);
    });

    // The auth stream stays open, unread, for the connection's life.
    std::optional<quic::BidiStream> auth;
    Result<quic::BidiStream> first = co_await connection.accept_bidi_stream();
    if (first) {
        auth = std::move(*first);
        auto line = co_await read_line(auth->recv);
        if (line) {
            const AuthAnswer answer = co_await state->rules->answer_auth(std::move(*line));
            (void)co_await auth->send.write_all(std::string_view(answer.reply));
            if (answer.finish) (void)auth->send.finish();
            // Accepting ends once accept_bidi_stream fails, for example when the connection
            // closes; each stream runs detached.
            while (answer.accepted) {
                auto stream = co_await connection.accept_bidi_stream();
                if (!stream) break;
                asio::co_spawn(state->executor, handle_stream(state, std::move(*stream)),
                               asio::detached);
            }
        }
    }
    co_await connection.wait_closed();
    state->update([&] {
        // A connection closed without a reported reason is recorded as a default CloseReason.
        state->closed.push_back(connection.close_reason().value_or(quic::CloseReason{}));
        state->live.erase(tracked);
    });
}

// Ends the first time server.accept fails.
awaitable<void> accept_connections(std::shared_ptr<State> state, quic::Server server) {
    Active active(state);
    for (;;) {
        auto connection = co_await server.accept();
        if (!connection) co_return;
        asio::co_spawn(state->executor, handle_connection(state, std::move(*connection)),
                       asio::detached);
    }
}

class RelayTunnelRules final : public TunnelRules {
  public:
    explicit RelayTunnelRules(std::uint16_t gateway_port) : gateway_port_(gateway_port) {}

    // Parsing with exceptions off makes bad JSON a discarded value, which is not an object. The
    // api_key only has to be a string; its value is not checked.
    awaitable<AuthAnswer> answer_auth(std::string line) override {
        const auto msg = nlohmann::json::parse(line, nullptr, false);
        const std::string action_key(kActionKey);
        const std::string api_key_key(kApiKeyKey);
        const bool auth = msg.is_object() && msg.contains(action_key) &&
                          msg[action_key] == kAuthAction && msg.contains(api_key_key) &&
                          msg[api_key_key].is_string();
        if (auth) co_return AuthAnswer{std::string(kAuthOkReply)};
        // A rejection finishes the auth stream's send half and accepts no further streams on the
        // connection.
        co_return AuthAnswer{"{\"status\":\"error\",\"message\":\"auth line expected\"}\n", true,
                             false};
    }

    ServiceAnswer answer_service(std::string line) override {
        const auto msg = nlohmann::json::parse(line, nullptr, false);
        // Only the "ibkr" service is forwarded, to gateway_port_; any other line gets an error
        // reply and a finished stream.
        if (msg.is_object() && msg.contains("service") && msg["service"] == "ibkr")
            return ServiceAnswer{std::string(kConnected), false, gateway_port_};
        return ServiceAnswer{"{\"status\":\"error\",\"message\":\"unknown service\"}\n", true};
    }

  private:
    std::uint16_t gateway_port_;
};

}  // namespace

std::shared_ptr<TunnelRules> relay_tunnel_rules(std::uint16_t gateway_port) {
    return std::make_shared<RelayTunnelRules>(gateway_port);
}

TunnelServer::TunnelServer(asio::any_io_executor executor, std::shared_ptr<TunnelRules> rules)
    : state_(std::make_shared<State>()) {
    state_->executor = std::move(executor);
    state_->rules = std::move(rules);
}

TunnelServer::~TunnelServer() = default;

void TunnelServer::serve_all(quic::Server server) {
    asio::co_spawn(state_->executor, accept_connections(state_, std::move(server)), asio::detached);
}

void TunnelServer::serve(quic::Connection connection) {
    asio::co_spawn(state_->executor, handle_connection(state_, std::move(connection)),
                   asio::detached);
}

int TunnelServer::connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

std::vector<quic::CloseReason> TunnelServer::closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

int TunnelServer::open_tunnel_streams() const {
    std::lock_guard lock(state_->mutex);
    return state_->open_tunnels;
}

// Returns false if fewer than n connections have closed when the timeout expires.
bool TunnelServer::wait_for_closed(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->closed.size() >= n; });
}

bool TunnelServer::wait_for_connections(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->connections >= n; });
}

bool TunnelServer::wait_for_open_tunnel_streams(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // This tests equality rather than at least n, so it can also wait for the count to fall, for
    // example back to 0.
    return state_->cv.wait_for(lock, timeout, [&] { return state_->open_tunnels == n; });
}

void TunnelServer::close_connections(std::uint64_t code, std::string_view reason) {
    std::lock_guard lock(state_->mutex);
    // Each handle_connection then gets past wait_closed, records its reason and leaves `live`.
    for (auto& c : state_->live) c.close(code, reason);
}

void TunnelServer::reset_tunnel_streams(std::uint64_t code) {
    std::lock_guard lock(state_->mutex);
    for (auto& s : state_->tunnel_sends) s.reset(code);
}

// Returns false if coroutines are still running when the timeout expires.
bool TunnelServer::stop(std::uint64_t code, std::string_view reason,
                        std::chrono::milliseconds timeout) {
    close_connections(code, reason);
    // Sockets are closed on their own executor.
    asio::post(state_->executor, [state = state_] {
        std::lock_guard lock(state->mutex);
        for (auto& s : state->sockets) {
            boost::system::error_code ignored;
            if (s) s->close(ignored);
        }
    });
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->active == 0; });
}

}  // namespace tarnwick::simkit
