/*
 * Exercises the tunnel's accept loop in several ways. A parameterised test drives
 * tunnel_accept_select directly while a connection is already waiting, and checks that a shutdown
 * signal wins over it. A table test checks that TunnelClientPorts admits each expected loopback
 * port only once. Fixture tests start a real listener against the fake tunnel service and end it
 * by signal, by stop during a live session, by stop during a slow connect, and by an accept error.
 * break_listener forces an accept failure, and refused_soon confirms the listener port is closed.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "harness.hpp"

namespace tarnwick::tunnel_test {
namespace {

// Shuts down the reading side of the process's listening socket on `ep`: its next
// accept fails (EINVAL) and new connection attempts are refused.
bool break_listener(const tcp::endpoint& ep) {
    // Scans every descriptor below 4096. Only the IPv4 family and the port are compared, not the
    // address. Descriptors that are not sockets fail getsockname and are skipped. Returns false
    // when nothing matches.
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in addr{};
        socklen_t len = sizeof(addr);
        int listening = 0;
        socklen_t optlen = sizeof(listening);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
        if (addr.sin_family != AF_INET || ntohs(addr.sin_port) != ep.port()) continue;
        // SO_ACCEPTCONN tells the listening socket apart from accepted sockets, which have the
        // same local port.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || !listening)
            continue;
        return ::shutdown(fd, SHUT_RD) == 0;
    }
    return false;
}

// True once a connect to `ep` is refused, within the wait.
bool refused_soon(const tcp::endpoint& ep) {
    asio::io_context io;
    // Each attempt uses a fresh socket. A successful connect, or any error other than
    // connection_refused, counts as "not yet", and the probe repeats until WAIT runs out.
    return eventually(
        [&] {
            tcp::socket s(io);
            boost::system::error_code ec;
            s.connect(ep, ec);
            return ec == asio::error::connection_refused;
        },
        WAIT);
}

// One row per shutdown state, paired with the event kind the select must return for it; name
// becomes the test's suffix.
struct SelectCase {
    const char* name;
    int signal;  // 0 unchanged, 1 set true, 2 sender gone
    TunnelAcceptEvent::Kind kind;
};

// rx is taken by value, so the receiver lives in the coroutine frame for the whole select.
awaitable<TunnelAcceptEvent> select_once(tcp::acceptor* listener, ShutdownReceiver rx) {
    TunnelAcceptEvent event = co_await tunnel_accept_select(*listener, rx);
    co_return event;
}

class TunnelAcceptSelect : public ::testing::TestWithParam<SelectCase> {
  protected:
    Runtime runtime_{2};
};

TEST_P(TunnelAcceptSelect, ShutdownIsExaminedBeforeAPendingConnection) {
    auto strand = make_worker_strand();
    tcp::acceptor listener(strand, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    listener.non_blocking(true);
    auto [tx, rx] = make_shutdown_signal();
    // The connection is complete in the backlog before the select runs.
    asio::io_context io;
    tcp::socket client(io);
    client.connect(listener.local_endpoint());
    // Signal 1 sets the value and signal 2 drops the sender; either must yield Shutdown even
    // though a connection is already pending. Signal 0 leaves the receiver untouched, so the
    // pending connection is accepted.
    if (GetParam().signal == 1) tx.send(true);
    if (GetParam().signal == 2) tx.reset();

    auto event = asio::co_spawn(strand, select_once(&listener, std::move(rx)), asio::use_future);
    // Asserting on wait_for makes a select that never completes fail within WAIT, instead of
    // blocking forever in get().
    ASSERT_EQ(event.wait_for(WAIT), std::future_status::ready);
    TunnelAcceptEvent e = event.get();
    EXPECT_EQ(e.kind, GetParam().kind);
    if (e.kind == TunnelAcceptEvent::Kind::Accepted) {
        ASSERT_TRUE(e.stream);
        // The peer the select reports is the client socket's own address: loopback plus the port
        // the kernel gave the client.
        EXPECT_EQ(e.peer, client.local_endpoint());
        // Chunks from the tunnel go to the API client at once, not after its delayed ACK.
        tcp::no_delay no_delay;
        e.stream->get_option(no_delay);
        EXPECT_TRUE(no_delay.value());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, TunnelAcceptSelect,
    ::testing::Values(SelectCase{"Unchanged", 0, TunnelAcceptEvent::Kind::Accepted},
                      SelectCase{"SetTrue", 1, TunnelAcceptEvent::Kind::Shutdown},
                      SelectCase{"SenderGone", 2, TunnelAcceptEvent::Kind::Shutdown}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TunnelClientPorts, AdmitsEachExpectedLoopbackPortOnce) {
    TunnelClientPorts ports;
    // Expects one port more than TUNNEL_EXPECTED_PORTS_MAX, from 1000 to 1000 + MAX. That
    // overflows the set by one, so the first expected port, 1000, is the one dropped.
    for (std::uint16_t p = 1000; p < 1000 + TUNNEL_EXPECTED_PORTS_MAX + 1; ++p) ports.expect(p);
    const auto loopback = asio::ip::make_address("127.0.0.1");
    const struct {
        const char* address;
        std::uint16_t port;
        bool admitted;
    } cases[] = {
        {"127.0.0.1", 1001, true},
        {"127.0.0.1", 1001, false},  // used up
        {"127.0.0.1", 1000, false},  // the oldest, dropped for the newest
        {"127.0.0.1", 999, false},
        {"127.0.0.2", 1002, false},  // another loopback address is another socket
        {"::1", 1003, false},
        {"127.0.0.1", 1000 + TUNNEL_EXPECTED_PORTS_MAX, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}:{}", c.address, c.port));
        // Rows run in order and share state, so the second admit of 1001 fails because the first
        // one consumed it.
        EXPECT_EQ(ports.admit(tcp::endpoint(asio::ip::make_address(c.address), c.port)),
                  c.admitted);
    }
    EXPECT_TRUE(ports.admit(tcp::endpoint(loopback, 1003)));
}

class TunnelAcceptLoop : public TunnelFixture {};

TEST_F(TunnelAcceptLoop, StopOrClosedSignalBeforeAnySessionClosesOnlyTheListener) {
    start_service();
    // Two listeners run on one service. In the first pass the sender sends true and is then
    // dropped; in the second it is only dropped. Either must end the loop.
    for (bool set_true : {true, false}) {
        SCOPED_TRACE(set_true ? "set true" : "sender gone");
        log::ScopedLogCapture logs;
        start_listener();
        if (set_true) shutdown_tx_.send(true);
        shutdown_tx_.reset();
        // Cleared by hand because the sender is already gone, so TearDown must not call stop()
        // again.
        listening_ = false;
        EXPECT_TRUE(logs->wait_for("Tunnel accept loop shutting down", WAIT));
        EXPECT_TRUE(refused_soon(listener_));
    }
    // No client connected before the signal, so neither listener opened a QUIC connection.
    EXPECT_EQ(service().connections(), 0);
}

// The socket is handed out through out, so the test can keep using the live session after this
// coroutine ends. The result is the five bytes that come back after "hello".
awaitable<std::optional<std::string>> open_session(tcp::endpoint listener,
                                                   std::optional<tcp::socket>* out) {
    auto socket = co_await connect_to(listener);
    if (!socket) co_return std::nullopt;
    bool sent = co_await write_text(*socket, "hello");
    if (!sent) co_return std::nullopt;
    auto echo = co_await read_exactly(*socket, 5);
    *out = std::move(socket);
    co_return echo;
}

awaitable<std::optional<std::string>> drain(tcp::socket* socket) {
    auto rest = co_await read_to_end(*socket);
    co_return rest;
}

TEST_F(TunnelAcceptLoop, StopClosesTheLiveConnectionWithShutdownThenTheListener) {
    start_service();
    start_listener();
    std::optional<tcp::socket> client;
    auto echo = loop_.run(open_session(listener_, &client));
    // The outer optional is empty on a TestLoop timeout; the inner one is empty on a connect,
    // write or read failure.
    ASSERT_TRUE(echo && *echo);
    EXPECT_EQ(**echo, "hello");

    stop();
    ASSERT_TRUE(service().wait_for_closed(1, WAIT));
    const quic::CloseReason reason = service().closed().front();
    // Seen from the service, the close comes from its peer, the tunnel client, as an application
    // close with code 0.
    EXPECT_EQ(reason.source, quic::CloseReason::Source::Peer);
    EXPECT_TRUE(reason.application);
    EXPECT_EQ(reason.code, 0u);
    EXPECT_EQ(reason.reason, "shutdown");
    // The running session ends through its stream: the client sees the end of its stream.
    auto rest = loop_.run(drain(&*client));
    ASSERT_TRUE(rest && *rest);
    EXPECT_EQ(**rest, "");
    // Closing the client ends the remaining tcp->quic direction, after which the session logs its
    // close. The quic->tcp half is expected to have ended with an error.
    client->close();
    ASSERT_TRUE(logs_->wait_for("Tunnel closed: ", WAIT));
    EXPECT_TRUE(logs_->contains("quic->tcp: Err("));
    EXPECT_TRUE(refused_soon(listener_));
}

TEST_F(TunnelAcceptLoop, StopDuringTheConnectWaitsForItThenClosesWhatItStored) {
    simkit::TunnelScript script;
    // Delays the service's auth reply, so the stop below lands while the tunnel's connect is still
    // waiting for it.
    script.auth_delay = 400ms;
    start_service(script);
    start_listener();
    auto client = connect_client();
    ASSERT_TRUE(client);
    ASSERT_TRUE(eventually([&] { return !service().auth_lines().empty(); }, WAIT));
    // Exactly one auth line shows that one connect is in progress when stop() runs.
    ASSERT_EQ(service().auth_lines().size(), 1u);

    stop();
    ASSERT_TRUE(service().wait_for_closed(1, WAIT));
    const quic::CloseReason reason = service().closed().front();
    EXPECT_EQ(reason.code, 0u);
    EXPECT_EQ(reason.reason, "shutdown");
    // The connect finished before the loop took the connection out.
    const auto lines = tunnel_lines(*logs_);
    auto authenticated = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("INFO Tunnel authenticated with ", 0) == 0;
    });
    // An authenticated line shows the stop waited for the slow connect to finish. The "shutdown"
    // close then reached the connection it stored.
    ASSERT_NE(authenticated, lines.end());
    EXPECT_TRUE(refused_soon(listener_));
}

TEST_F(TunnelAcceptLoop, AcceptErrorEndsTheLoopWithoutClosingTheConnection) {
    start_service();
    start_listener();
    std::optional<tcp::socket> first;
    auto echo = loop_.run(open_session(listener_, &first));
    ASSERT_TRUE(echo && *echo);

    // Fails if no listening IPv4 socket with the listener's port was found in this process.
    ASSERT_TRUE(break_listener(listener_));
    ASSERT_TRUE(logs_->wait_for("Tunnel accept error: ", WAIT));
    // Exactly one error line shows the loop did not retry the failed accept.
    EXPECT_EQ(logs_->count("Tunnel accept error: "), 1u);
    EXPECT_TRUE(refused_soon(listener_));
    EXPECT_FALSE(logs_->contains("Tunnel accept loop shutting down"));

    // The tunnelled connection goes on.
    auto more = loop_.run([](tcp::socket* s) -> awaitable<std::optional<std::string>> {
        bool sent = co_await write_text(*s, "again");
        if (!sent) co_return std::nullopt;
        auto back = co_await read_exactly(*s, 5);
        co_return back;
    }(&*first));
    ASSERT_TRUE(more && *more);
    EXPECT_EQ(**more, "again");
    EXPECT_TRUE(service().closed().empty());
    // The loop has already ended, so TearDown must not run stop(). Closing the connections here
    // ends the remaining session instead.
    listening_ = false;
    service().close_connections(0, "test over");
}

}  // namespace
}  // namespace tarnwick::tunnel_test
