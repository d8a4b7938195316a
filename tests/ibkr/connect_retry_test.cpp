/*
 * Tests how connecting to a fake gateway retries when a client id is taken, as seen in the log
 * lines and in the ids the gateway records. Each test starts a simkit::FakeGateway on a loopback
 * port, connects through connect_ibkr_with_retry or the full connect_ibkr_and_subscribe, and
 * compares the captured feed lines with the exact expected sequence. Ids the gateway calls in use,
 * or on which it closes early, make the client move to the next id, up to ten attempts. A refused
 * or unreachable address is returned after one attempt, even when its text holds "326".
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ibkr/ibkr.hpp"
#include "ibkr/ibkr_client.hpp"
#include "ibkr_test_support.hpp"
#include "simkit/fake_gateway.hpp"

namespace tarnwick {
namespace {

using ibkr_test::feed_lines;

class ConnectRetry : public testing::Test {
  protected:
    // The runtime must exist for the whole test, because block_on runs the connect coroutines on
    // it.
    Runtime rt{3};
    // Captures every log line made during the test; feed_lines turns the capture into "LEVEL
    // message" strings for exact comparison.
    log::ScopedLogCapture logs;

    // The same text is both what the client is handed and what appears in its "Connecting to IBKR
    // at" lines, so the expected lines are built from it.
    std::string at(const simkit::FakeGateway& gw) { return fmt::format("127.0.0.1:{}", gw.port()); }
};

TEST_F(ConnectRetry, FirstAttemptConnects) {
    simkit::FakeGateway gw;
    // With no busy ids, client id 1100 succeeds on the first try, so there is no retry counter in
    // the log and no alternate-id warning.
    auto client = block_on(connect_ibkr_with_retry(at(gw), 1100));
    ASSERT_TRUE(client);
    EXPECT_EQ(feed_lines(*logs), (std::vector<std::string>{
                                     "INFO Connecting to IBKR at " + at(gw) + " (client_id=1100)",
                                     "INFO Connected to IBKR at " + at(gw),
                                 }));
}

TEST_F(ConnectRetry, MovesPastIdsInUse) {
    // Ids 40 and 41 are busy, so starting from 40 the client must walk to 42.
    simkit::FakeGateway gw({.client_ids_in_use = {40, 41}});
    auto client = block_on(connect_ibkr_with_retry(at(gw), 40));
    ASSERT_TRUE(client) << client.error().message();
    const std::string a = at(gw);
    // Only the retry attempts carry "retry n/10", where n is the attempt number: 41 is attempt 2
    // and 42 is attempt 3. The last line warns that the id used differs from the one asked for.
    EXPECT_EQ(feed_lines(*logs),
              (std::vector<std::string>{
                  "INFO Connecting to IBKR at " + a + " (client_id=40)",
                  "WARN Client ID 40 in use, trying 41",
                  "INFO Connecting to IBKR at " + a + " (client_id=41, retry 2/10)",
                  "WARN Client ID 41 in use, trying 42",
                  "INFO Connecting to IBKR at " + a + " (client_id=42, retry 3/10)",
                  "WARN Connected with alternate client_id=42 (original 40 was in use)",
              }));
    // The gateway saw exactly one start-API message per attempt, in order.
    EXPECT_EQ(gw.start_api_client_ids(), (std::vector<int>{40, 41, 42}));
}

TEST_F(ConnectRetry, PeerClosingDuringHandshakeIsRetried) {
    // The gateway drops the session during the handshake for id 7. The client treats that like an
    // id in use and moves on to 8.
    simkit::FakeGateway gw({.client_ids_closed_early = {7}});
    auto client = block_on(connect_ibkr_with_retry(at(gw), 7));
    ASSERT_TRUE(client);
    EXPECT_TRUE(logs->contains("Client ID 7 in use, trying 8"));
}

TEST_F(ConnectRetry, GivesUpAfterTenAttempts) {
    std::set<int> all;
    for (int id = 500; id < 520; ++id) all.insert(id);
    // All twenty ids from 500 to 519 are busy, more than ten attempts can reach, so every attempt
    // fails.
    simkit::FakeGateway gw({.client_ids_in_use = all});
    Args args;
    args.host = "127.0.0.1";
    args.port = gw.port();
    args.client_id = 500;
    auto [tx, rx] = make_shutdown_signal();
    auto result = block_on(connect_ibkr_and_subscribe("AAPL", args, rx));
    ASSERT_FALSE(result);
    // The final error is the gateway's own 326 text, passed up without any wrapping message.
    EXPECT_EQ(result.error().message(),
              "TWS error 326: Unable to connect as the client id is already in use. Retry with a "
              "unique client id.");
    EXPECT_TRUE(result.error().causes().empty());  // no context added
    auto lines = feed_lines(*logs);
    // 19 lines are ten "Connecting" lines (500 to 509) plus nine "in use, trying" warnings. The
    // tenth failure ends the loop without a warning, so the last line is the attempt for 509.
    ASSERT_EQ(lines.size(), 19u);
    EXPECT_EQ(lines.front(), "INFO Connecting to IBKR at " + at(gw) + " (client_id=500)");
    EXPECT_EQ(lines.back(),
              "INFO Connecting to IBKR at " + at(gw) + " (client_id=509, retry 10/10)");
    EXPECT_EQ(logs->count("Connecting to IBKR"), 10u);
    EXPECT_EQ(logs->count("in use, trying"), 9u);
    EXPECT_EQ(lines[lines.size() - 2], "WARN Client ID 508 in use, trying 509");
    EXPECT_EQ(gw.start_api_client_ids().size(), 10u);
    // Giving up happens before any subscription, so the gateway recorded no data requests.
    EXPECT_TRUE(gw.requests().empty());  // nothing was started
}

TEST_F(ConnectRetry, RefusedConnectionIsReturnedAfterOneAttempt) {
    // The gateway is created and destroyed inside the block only to get a loopback port on which
    // nothing listens any more.
    std::uint16_t port = 0;
    {
        simkit::FakeGateway gone;
        port = gone.port();
    }
    Args args;
    args.port = port;
    auto [tx, rx] = make_shutdown_signal();
    auto result = block_on(connect_ibkr_and_subscribe("AAPL", args, rx));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("Failed to connect to 127.0.0.1:"), std::string::npos);
    // A refused TCP connect is not taken for a busy id, so exactly one "Connecting" line appears
    // and no retry.
    EXPECT_EQ(feed_lines(*logs),
              (std::vector<std::string>{
                  fmt::format("INFO Connecting to IBKR at 127.0.0.1:{} (client_id=1100)", port)}));
}

// A port on 127.0.0.1 whose number holds "326" and on which nothing listens now.
std::optional<std::uint16_t> closed_port_with_326() {
    namespace ip = boost::asio::ip;
    boost::asio::io_context io;
    // Each base is tried with the ten ports after it. Every one of these numbers contains "326",
    // for example 32600, 13265 or 3260.
    for (int base : {32600, 13260, 23260, 43260, 53260, 3260}) {
        for (int p = base; p < base + 10; ++p) {
            ip::tcp::acceptor probe(io);
            boost::system::error_code ec;
            probe.open(ip::tcp::v4(), ec);
            // Binding succeeds only if no other socket holds the port. The first port that binds
            // is returned, and the probe is closed when it leaves scope.
            if (!ec) probe.bind({ip::address_v4::loopback(), static_cast<std::uint16_t>(p)}, ec);
            if (!ec) return static_cast<std::uint16_t>(p);  // closed again as it goes
        }
    }
    return std::nullopt;
}

TEST_F(ConnectRetry, A326InTheAddressIsNotTheGatewaySayingTheIdIsInUse) {
    auto port = closed_port_with_326();
    ASSERT_TRUE(port);
    // One case is a real address with "326" in its port, the other an address that cannot be
    // parsed. Both give error texts containing "326".
    for (const std::string& address : {fmt::format("127.0.0.1:{}", *port), std::string("bad326")}) {
        SCOPED_TRACE(address);
        // A fresh capture for each address shadows the fixture's, so each case's lines are
        // compared alone.
        log::ScopedLogCapture logs;
        auto client = block_on(connect_ibkr_with_retry(address, 1100));
        ASSERT_FALSE(client);
        EXPECT_NE(client.error().message().find("326"), std::string::npos);
        // Despite "326" in the failure text, only the first attempt is logged: a failure to reach
        // the gateway is not retried as a busy id.
        EXPECT_EQ(feed_lines(*logs), (std::vector<std::string>{"INFO Connecting to IBKR at " +
                                                               address + " (client_id=1100)"}));
    }
}

}  // namespace
}  // namespace tarnwick
