#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "simkit/test_ca.hpp"
#include "soak/soak_relay.hpp"
#include "support/eventually.hpp"

namespace tarnwick::soak {

using boost::asio::awaitable;

struct SoakQuicRelay::Session {
    quic::Connection conn;
    std::optional<quic::BidiStream> control;  // kept open when the relay stops reading
    // Newlines counted so far, written under State::mu and read by wait_lines.
    std::size_t lines = 0;
};

struct SoakQuicRelay::State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::shared_ptr<Session>> sessions;
    std::size_t running = 0;  // coroutines still on the relay's thread

    // Called as each serve or accept_loop coroutine ends; the destructor waits for running to
    // reach 0.
    void finished() {
        std::lock_guard lock(mu);
        --running;
        cv.notify_all();
    }
};

namespace {

using State = SoakQuicRelay::State;
using Session = SoakQuicRelay::Session;

// Datagram frames go out paced; every other frame gets its own unidirectional stream, finished
// after the write. The first failure ends the batch, and later frames are dropped.
awaitable<void> send_frames(quic::Connection conn, std::vector<simkit::RelayFrame> frames) {
    for (auto& f : frames) {
        if (f.kind == simkit::RelayFrame::Kind::Datagram) {
            auto sent = co_await conn.send_datagram_paced(std::move(f.bytes));
            if (!sent) co_return;
            continue;
        }
        auto stream = co_await conn.open_uni_stream();
        if (!stream) co_return;
        quic::Bytes wire;
        // Stream frames get a 4-byte big-endian length; other kinds are written raw. A 300-byte
        // frame is prefixed 00 00 01 2C.
        if (f.kind == simkit::RelayFrame::Kind::Stream) {
            const auto n = static_cast<std::uint32_t>(f.bytes.size());
            wire = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                    static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        }
        wire.insert(wire.end(), f.bytes.begin(), f.bytes.end());
        if (!co_await stream->write_all(wire)) co_return;
        (void)stream->finish();
    }
}

awaitable<void> serve(std::shared_ptr<State> st, std::shared_ptr<Session> s,
                      SoakRelayOptions options) {
    // The first bidirectional stream is the control stream; if none comes, serve only waits for
    // the close.
    auto control = co_await s->conn.accept_bidi_stream();
    if (control) {
        // Stored in the session so the stream stays open after the read loop stops.
        s->control = std::move(*control);
        bool replied = false;
        std::uint8_t buf[4096];
        std::size_t lines = 0;
        // With lines_to_read 0 nothing is read or answered; newlines are counted per read, so one
        // read holding two lines adds 2.
        while (lines < options.lines_to_read) {
            auto n = co_await s->control->recv.read_some(buf);
            // An error or end of stream stops reading, but serve still waits for the close.
            if (!n || *n == 0) break;
            lines += static_cast<std::size_t>(std::count(buf, buf + *n, '\n'));
            {
                std::lock_guard lock(st->mu);
                s->lines = lines;
            }
            st->cv.notify_all();
            // The reply goes out once, after the first read that brings a whole line.
            if (!replied && lines >= 1 && options.answer) {
                replied = true;
                (void)co_await s->control->send.write_all(
                    std::string_view("{\"status\":\"ok\"}\n"));
            }
        }
    }
    // finished() waits for the close, so running stays above 0 while any connection is open.
    co_await s->conn.wait_closed();
    st->finished();
}

awaitable<void> accept_loop(std::shared_ptr<State> st, quic::Server server,
                            SoakRelayOptions options) {
    for (;;) {
        auto conn = co_await server.accept();
        // accept fails once the server stops accepting; the finished() after the loop matches the
        // 1 set in the constructor.
        if (!conn) break;
        auto session = std::make_shared<Session>();
        session->conn = *conn;
        {
            std::lock_guard lock(st->mu);
            st->sessions.push_back(session);
            ++st->running;
        }
        st->cv.notify_all();
        // serve runs detached on the relay's own executor.
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                              serve(st, session, options), boost::asio::detached);
    }
    st->finished();
}

// Binds a UDP socket to the loopback port and closes it again; true only when the bind succeeds.
bool port_is_free(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return free;
}

}  // namespace

SoakQuicRelay::SoakQuicRelay(SoakRelayOptions options)
    : options_(std::move(options)), state_(std::make_shared<State>()) {
    const auto& ca = simkit::shared_test_ca();
    quic::ServerConfig sc;
    sc.alpn = {"pelorin-l2"};
    sc.certificate_file = ca.leaf_cert.string();
    sc.private_key_file = ca.leaf_key.string();
    sc.transport = options_.transport;
    const quic::UdpEndpoint local(boost::asio::ip::make_address("127.0.0.1"), options_.port);
    // The port of an earlier instance may take a moment to be free again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
        auto server = quic::Server::bind(sc, local, io_.get_executor());
        if (server) {
            server_ = *server;
            break;
        }
        // After 3 s of failed binds, 20 ms apart, the last error is thrown.
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("soak relay: " + server.error().message());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // With port 0 the system picks one; it is read back so a restart can reuse it.
    port_ = server_.local_address().port();
    // Keeps io_.run() from returning while no work is queued.
    work_.emplace(io_.get_executor());
    // Counts accept_loop before it is spawned, so its finished() can never bring running below
    // zero.
    state_->running = 1;
    boost::asio::co_spawn(io_, accept_loop(state_, server_, options_), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

SoakQuicRelay::~SoakQuicRelay() {
    // Stops new connections, closes open ones with code 0 and "relay stopped", then drops the
    // relay's own server handle.
    server_.stop_accepting();
    server_.close_all(0, "relay stopped");
    server_ = quic::Server();
    {
        std::unique_lock lock(state_->mu);
        // Waits at most 5 s for accept_loop and every serve to call finished(), then goes on
        // regardless.
        state_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return state_->running == 0; });
    }
    std::vector<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard lock(state_->mu);
        // Sessions are swapped out under the lock and released outside it.
        sessions.swap(state_->sessions);
    }
    sessions.clear();
    // The endpoint lets its socket go once its connections have finished closing; the
    // next instance binds the same port.
    (void)eventually([&] { return port_is_free(port_); }, std::chrono::seconds(5));
    // run() returns only once the guard is gone and the context stopped, so join cannot come
    // earlier.
    work_.reset();
    io_.stop();
    thread_.join();
}

std::string SoakQuicRelay::url() const {
    return "quic://127.0.0.1:" + std::to_string(port_);
}

std::size_t SoakQuicRelay::connections() const {
    std::lock_guard lock(state_->mu);
    return state_->sessions.size();
}

bool SoakQuicRelay::wait_connections(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mu);
    // The test is >= count, so more connections also satisfy it.
    return state_->cv.wait_for(lock, timeout, [&] { return state_->sessions.size() >= count; });
}

bool SoakQuicRelay::wait_lines(std::size_t index, std::size_t lines,
                               std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] {
        // The predicate stays false until session index exists and has sent enough lines.
        return index < state_->sessions.size() && state_->sessions[index]->lines >= lines;
    });
}

std::optional<quic::CloseReason> SoakQuicRelay::close_reason(std::size_t index) const {
    quic::Connection conn;
    {
        std::lock_guard lock(state_->mu);
        // An unknown index gives nullopt, the same as a connection still open.
        if (index >= state_->sessions.size()) return std::nullopt;
        // The connection is copied under the lock and queried outside it.
        conn = state_->sessions[index]->conn;
    }
    return conn.close_reason();
}

bool SoakQuicRelay::wait_closed(std::size_t index, std::chrono::milliseconds timeout) const {
    return eventually([&] { return close_reason(index).has_value(); }, timeout);
}

void SoakQuicRelay::send(std::size_t index, std::vector<simkit::RelayFrame> frames) {
    quic::Connection conn;
    {
        std::lock_guard lock(state_->mu);
        // An unknown index sends nothing and reports nothing.
        if (index >= state_->sessions.size()) return;
        conn = state_->sessions[index]->conn;
    }
    // The future's wait blocks the caller until every frame is written or the first failure.
    boost::asio::co_spawn(io_, send_frames(conn, std::move(frames)), boost::asio::use_future)
        .wait();
}

void SoakQuicRelay::post(std::size_t index, std::vector<simkit::RelayFrame> frames) {
    quic::Connection conn;
    {
        std::lock_guard lock(state_->mu);
        if (index >= state_->sessions.size()) return;
        conn = state_->sessions[index]->conn;
    }
    // Detached: the caller returns at once and learns nothing of the outcome.
    boost::asio::co_spawn(io_, send_frames(conn, std::move(frames)), boost::asio::detached);
}

}  // namespace tarnwick::soak
