/*
 * Checks that the tunnel bridge copies bytes unchanged in both directions between a local TCP
 * client and a target reached through the fake tunnel service. It also checks that the closing log
 * line reports a byte count or an error for each direction. Each test starts a test-side target
 * acceptor whose port the service dials, connects a client to the tunnel listener, and accepts the
 * target side. It then drives both sockets on the TestLoop: concurrently for full exchanges, in a
 * fixed sequence for half-closes, and with a gateway-side cut for failures. closed_line finds the
 * close line for that client's address.
 */
#include <gtest/gtest.h>

#include <random>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "harness.hpp"
#include "tunnel/bridge.hpp"

namespace tarnwick::tunnel_test {
namespace {

// Comparing 64-bit hashes keeps a failing EXPECT from printing megabytes of payload.
std::uint64_t checksum(const std::string& bytes) {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    return h;
}

// The same seed always gives the same bytes, so a failure repeats. Any byte value can appear, NUL
// included.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

awaitable<std::optional<std::string>> write_then_close(tcp::socket& socket, std::string bytes) {
    bool sent = co_await write_text(socket, std::move(bytes));
    boost::system::error_code ignored;
    // Half-closes even after a failed write, so the peer's read_to_end still reaches EOF. It
    // returns "" rather than a bool so its type matches read_to_end in the parallel group.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_return sent ? std::optional<std::string>("") : std::nullopt;
}

// Sends `out` and half-closes while reading everything the peer sends.
awaitable<std::optional<std::string>> exchange(tcp::socket& socket, std::string out) {
    auto executor = co_await asio::this_coro::executor;
    // Writing and reading at the same time matters for large payloads. If both ends wrote
    // everything before reading, the full socket buffers on each side would stall both writes.
    auto [order, e1, sent, e2, received] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, write_then_close(socket, std::move(out)), asio::deferred),
            asio::co_spawn(executor, read_to_end(socket), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    // An exception in either coroutine, or a failed write, fails the whole exchange.
    if (e1 || e2 || !sent) co_return std::nullopt;
    co_return received;
}

struct Exchanged {
    std::string at_target;  // what the target received
    std::string at_client;  // what the client received
    tcp::endpoint client;   // the client's own address
};

awaitable<std::optional<tcp::socket>> accept_one(tcp::acceptor& acceptor) {
    tcp::socket socket(acceptor.get_executor());
    auto [ec] = co_await acceptor.async_accept(socket, use_tuple);
    if (ec) co_return std::nullopt;
    co_return std::move(socket);
}

awaitable<std::optional<Exchanged>> both_ways(tcp::endpoint listener, tcp::acceptor& target,
                                              std::string up, std::string down) {
    auto client = co_await connect_to(listener);
    if (!client) co_return std::nullopt;
    // The service opens this target connection for the client's tunnelled session, so it is
    // accepted only after the client has connected.
    auto server = co_await accept_one(target);
    if (!server) co_return std::nullopt;
    auto executor = co_await asio::this_coro::executor;
    auto [order, e1, at_client, e2, at_target] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, exchange(*client, std::move(up)), asio::deferred),
            asio::co_spawn(executor, exchange(*server, std::move(down)), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    if (e1 || e2 || !at_client || !at_target) co_return std::nullopt;
    // at_client is what the client's exchange read and at_target is what the target's read; the
    // client's address selects its close line.
    co_return Exchanged{*at_target, *at_client, client->local_endpoint()};
}

class TunnelBridge : public TunnelFixture {
  protected:
    void start_with_target(simkit::TunnelScript script = {}) {
        // Port 0 picks a free port on the test loop's io_context. That port goes into the script
        // before the service starts, so the service's target is this acceptor.
        target_.emplace(loop_.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        script.target_port = target_->local_endpoint().port();
        start_service(script);
        start_listener();
    }
    std::string closed_line(const tcp::endpoint& client) {
        const std::string prefix = "DEBUG Tunnel closed: " + text_of(client) + " ";
        // Returned unchanged, and shown in the EXPECT message, when no matching line appears
        // within WAIT.
        std::string found = "no line for " + text_of(client);
        EXPECT_TRUE(eventually(
            [&] {
                for (const auto& l : tunnel_lines(*logs_))
                    if (l.rfind(prefix, 0) == 0) {
                        found = l;
                        return true;
                    }
                return false;
            },
            WAIT))
            << found;
        return found;
    }
    std::optional<tcp::acceptor> target_;
};

TEST_F(TunnelBridge, LargePayloadsPassUnchangedBothWays) {
    start_with_target();
    const std::string up = random_bytes(2 * 1024 * 1024 + 123, 1);
    const std::string down = random_bytes(3 * 1024 * 1024 + 7, 2);
    // The limit is raised to 30 s for the roughly 5 MB round trip.
    auto done = loop_.run(both_ways(listener_, *target_, up, down), 30s);
    ASSERT_TRUE(done && *done);
    const Exchanged& x = **done;
    EXPECT_EQ(x.at_target.size(), up.size());
    EXPECT_EQ(checksum(x.at_target), checksum(up));
    EXPECT_EQ(x.at_client.size(), down.size());
    EXPECT_EQ(checksum(x.at_client), checksum(down));
    // The counts are the payload sizes: 2·1024·1024 + 123 = 2097275 bytes up and 3·1024·1024 + 7 =
    // 3145735 bytes down.
    EXPECT_EQ(closed_line(x.client), "DEBUG Tunnel closed: " + text_of(x.client) +
                                         " (tcp->quic: Ok(2097275), quic->tcp: Ok(3145735))");
}

TEST_F(TunnelBridge, DirectionThatMovedNothingReportsZero) {
    start_with_target();
    // Both sides half-close at once without writing, so each direction moves zero bytes yet still
    // ends Ok.
    auto done = loop_.run(both_ways(listener_, *target_, "", ""));
    ASSERT_TRUE(done && *done);
    EXPECT_EQ((*done)->at_client, "");
    EXPECT_EQ(closed_line((*done)->client), "DEBUG Tunnel closed: " + text_of((*done)->client) +
                                                " (tcp->quic: Ok(0), quic->tcp: Ok(0))");
}

// One side ends its sending first; the other side still reads, then answers and ends.
awaitable<std::optional<Exchanged>> half_close(tcp::endpoint listener, tcp::acceptor& target,
                                               bool client_first) {
    auto client = co_await connect_to(listener);
    if (!client) co_return std::nullopt;
    auto server = co_await accept_one(target);
    if (!server) co_return std::nullopt;
    // first half-closes before second writes anything, so the bridge must pass one direction's EOF
    // while the other direction stays open.
    tcp::socket& first = client_first ? *client : *server;
    tcp::socket& second = client_first ? *server : *client;
    auto first_sent = co_await write_then_close(first, client_first ? "request" : "greeting");
    // The other side sees the end of its stream, and may still send after it.
    auto second_got = co_await read_to_end(second);
    auto second_sent = co_await write_then_close(second, client_first ? "answer" : "late-bytes");
    auto first_got = co_await read_to_end(first);
    if (!first_sent || !second_got || !second_sent || !first_got) co_return std::nullopt;
    Exchanged x;
    // Maps the two sides back to client and target: in client-first mode the target is the second
    // side, otherwise it is the first.
    x.at_target = client_first ? *second_got : *first_got;
    x.at_client = client_first ? *first_got : *second_got;
    x.client = client->local_endpoint();
    co_return x;
}

TEST_F(TunnelBridge, HalfCloseInEitherOrderKeepsTheOtherDirectionOpen) {
    start_with_target();
    for (bool client_first : {true, false}) {
        SCOPED_TRACE(client_first ? "client first" : "gateway first");
        auto done = loop_.run(half_close(listener_, *target_, client_first));
        ASSERT_TRUE(done && *done);
        const Exchanged& x = **done;
        EXPECT_EQ(x.at_target, client_first ? "request" : "late-bytes");
        EXPECT_EQ(x.at_client, client_first ? "answer" : "greeting");
        // The counts are string lengths. Client first: "request" (7) goes up and "answer" (6)
        // comes down. Gateway first: "greeting" (8) comes down and "late-bytes" (10) goes up.
        EXPECT_EQ(closed_line(x.client),
                  "DEBUG Tunnel closed: " + text_of(x.client) +
                      (client_first ? " (tcp->quic: Ok(7), quic->tcp: Ok(6))"
                                    : " (tcp->quic: Ok(10), quic->tcp: Ok(8))"));
    }
}

// Bytes flow both ways until `cut` ends the tunnel stream from the gateway's side.
awaitable<std::optional<Exchanged>> cut_while_flowing(tcp::endpoint listener, tcp::acceptor& target,
                                                      simkit::TunnelService* service,
                                                      bool close_connection) {
    auto client = co_await connect_to(listener);
    if (!client) co_return std::nullopt;
    auto server = co_await accept_one(target);
    if (!server) co_return std::nullopt;
    // A small exchange runs first, so both directions have moved bytes before the cut: 5 up and 3
    // down.
    bool up = co_await write_text(*client, "12345");
    bool down = co_await write_text(*server, "abc");
    auto got_up = co_await read_exactly(*server, 5);
    auto got_down = co_await read_exactly(*client, 3);
    if (!up || !down || !got_up || !got_down) co_return std::nullopt;
    // Either closes the whole QUIC connection or resets the tunnel streams with code 7.
    if (close_connection)
        service->close_connections(0, "gateway gone");
    else
        service->reset_tunnel_streams(7);
    // The client sees its stream end at once, then closes its own side.
    auto rest = co_await read_to_end(*client);
    if (!rest) co_return std::nullopt;
    // The client's own half-close then ends the tcp->quic direction, which has carried 5 bytes.
    client->shutdown(tcp::socket::shutdown_send);
    Exchanged x;
    // The "abc" already read plus whatever arrived before EOF. The test expects nothing after
    // "abc".
    x.at_client = *got_down + *rest;
    x.client = client->local_endpoint();
    co_return x;
}

TEST_F(TunnelBridge, GatewaySideFailureEndsOnlyTheQuicToTcpDirectionWithAnError) {
    for (bool close_connection : {true, false}) {
        SCOPED_TRACE(close_connection ? "connection closed" : "stream reset");
        // Each pass gets a fresh service and target, torn down at the end of the pass, so the
        // second case does not meet the connection cut by the first.
        start_with_target();
        auto done =
            loop_.run(cut_while_flowing(listener_, *target_, service_.get(), close_connection));
        ASSERT_TRUE(done && *done);
        EXPECT_EQ((*done)->at_client, "abc");
        const std::string line = closed_line((*done)->client);
        // Only the prefix up to "Err(" is fixed, since the error text can differ between a
        // connection close and a stream reset. line.back() then checks that the line closes with a
        // parenthesis.
        EXPECT_EQ(line.rfind("DEBUG Tunnel closed: " + text_of((*done)->client) +
                                 " (tcp->quic: Ok(5), quic->tcp: Err(",
                             0),
                  0u)
            << line;
        EXPECT_EQ(line.back(), ')');
        // No "Tunnel session from" line may appear for this session.
        EXPECT_FALSE(logs_->contains("Tunnel session from"));
        stop();
        service_.reset();
        target_.reset();
    }
}

}  // namespace
}  // namespace tarnwick::tunnel_test
