/*
 * Tests quic-tunnel feed startup. The simple tests cover option checks and listener bind errors.
 * The run tests use start_quic_tunnel_feed, which binds a local tunnel listener, opens the tunnel
 * through the fake tunnel service to a fake gateway, and connects the feed's API client to that
 * listener. They check the log order of these steps, the FeedState handed back, depth frames
 * reaching the book, refusal of a second local client, and failure on a rejected key. They also
 * check that stopping closes the QUIC connection, the listener and the gateway session.
 */
#include <gtest/gtest.h>

#include "feed/run.hpp"
#include "harness.hpp"
#include "simkit/fake_gateway.hpp"
#include "tunnel/feed_run.hpp"

namespace tarnwick::tunnel_test {
namespace {


// Fills in every option quic-tunnel mode needs; tests remove the host or the key to make the start
// fail.
Args tunnel_args() {
    Args args;
    args.protocol = "quic-tunnel";
    args.api_key = "k-123";
    args.tunnel_ibkr_host = "ib-gateway.example";
    // The LULD feed only ever meets a closed local port.
    args.remote = "ws://127.0.0.1:1/api/ws/l2";
    // Becomes the feed state's max_depth, checked as 7 below.
    args.ibkr_rows = 7;
    return args;
}

struct OptionCase {
    const char* name;
    bool host;
    bool key;
    std::string message;
};

class TunnelFeedOptions : public ::testing::TestWithParam<OptionCase> {
  protected:
    Runtime runtime_{2};
    log::ScopedLogCapture logs_;
};

TEST_P(TunnelFeedOptions, MissingOptionIsReportedBeforeAnythingStarts) {
    Args args = tunnel_args();
    if (!GetParam().host) args.tunnel_ibkr_host.reset();
    if (!GetParam().key) args.api_key.reset();
    // Nothing listens at this quic URL, but the missing-option check is expected to fail first.
    auto feed = block_on(start_quic_tunnel_feed("quic://127.0.0.1:9", "AAPL", args));
    ASSERT_FALSE(feed);
    // With both options missing, the host message is the one reported, so the host is checked
    // before the key.
    EXPECT_EQ(feed.error().chain(), std::vector<std::string>{GetParam().message});
    // No log lines at all: the check runs before any step that logs.
    EXPECT_TRUE(logs_->lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Options, TunnelFeedOptions,
    ::testing::Values(
        OptionCase{"NeitherGiven", false, false,
                   "--tunnel-ibkr-host is required for quic-tunnel mode"},
        OptionCase{"NoHost", false, true, "--tunnel-ibkr-host is required for quic-tunnel mode"},
        OptionCase{"NoKey", true, false, "--api-key is required for quic-tunnel mode"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TunnelFeedListener, BindFailureCarriesTheSystemErrorAsItsCause) {
    asio::io_context io;
    tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const struct {
        tcp::endpoint address;
        std::string cause;
    } cases[] = {
        {tcp::endpoint(asio::ip::make_address("192.0.2.1"), 0), "Cannot assign requested address"},
        {taken.local_endpoint(), "Address already in use"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text_of(c.address));
        auto bound = bind_tunnel_listener(c.address, io.get_executor());
        ASSERT_FALSE(bound);
        // The error chain is the bind context followed by the system error text.
        EXPECT_EQ(bound.error().chain(),
                  (std::vector<std::string>{"Failed to bind tunnel listener", c.cause}));
    }
}

// A tunnel feed run against the fake tunnel service, which carries the API connection to
// a fake gateway.
class TunnelFeedRun : public TunnelFixture {
  protected:
    void start_feed(Args args = tunnel_args()) {
        simkit::GatewayOptions options;
        gateway_ = std::make_unique<simkit::FakeGateway>(options);
        simkit::TunnelScript script;
        // The gateway's port becomes the script's target_port, so the tunnel service connects
        // through to the fake gateway.
        script.target_port = gateway_->port();
        start_service(script);
        auto feed = block_on(start_quic_tunnel_feed(service().url(), "AAPL", std::move(args)));
        ASSERT_TRUE(feed) << feed.error().message();
        feed_.emplace(std::move(*feed));
    }
    void TearDown() override {
        // Skips the stop when the test already stopped the feed, because shutdown_tx has then been
        // moved out. After that it drops the feed and the gateway, and last the fixture's service.
        if (feed_ && !stopped_) stop_feed(std::move(feed_->shutdown_tx));
        feed_.reset();
        gateway_.reset();
        TunnelFixture::TearDown();
    }

    std::unique_ptr<simkit::FakeGateway> gateway_;
    std::optional<TunnelFeed> feed_;
    bool stopped_ = false;
};

// Returns lines.size() when nothing matches, so callers check presence with ASSERT_LT against the
// size.
std::size_t index_of(const std::vector<log::CapturedLine>& lines, std::string_view text) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].message == text) return i;
    return lines.size();
}

TEST_F(TunnelFeedRun, DepthThroughTheTunnelReachesTheBookAndTheStopClosesEverything) {
    start_feed();
    const tcp::endpoint listener = feed_->listener;
    EXPECT_EQ(listener.address().to_string(), "127.0.0.1");
    const std::string port = std::to_string(listener.port());

    const auto lines = logs_->lines();
    const std::size_t bound = index_of(lines, "Tunnel listener bound on 127.0.0.1:" + port);
    const std::size_t started = index_of(lines, "Tunnel started: 127.0.0.1:" + port + " -> " +
                                                    service().url() + " -> ib-gateway.example");
    const std::size_t connecting =
        index_of(lines, "Connecting to IBKR at 127.0.0.1:" + port + " (client_id=1100)");
    ASSERT_LT(bound, lines.size());
    ASSERT_LT(started, lines.size());
    ASSERT_LT(connecting, lines.size());
    // Bind, tunnel start and API connect must be logged in that order.
    EXPECT_LT(bound, started);
    EXPECT_LT(started, connecting);
    EXPECT_EQ(lines[bound].target, "tarnwick::tunnel_client");
    EXPECT_EQ(lines[started].target, "tarnwick_tui");
    EXPECT_TRUE(logs_->contains("Tunnel established: 127.0.0.1:"));

    // The settings dialog keeps the options, not the listener.
    const FeedState& state = feed_->state;
    EXPECT_EQ(state.host, "127.0.0.1");
    // Port 4001, although the client used the listener's port: the state keeps the configured
    // options.
    EXPECT_EQ(state.port, 4001);
    EXPECT_EQ(state.api_key, "k-123");
    EXPECT_EQ(state.protocol, "quic-tunnel");
    EXPECT_EQ(state.quic_url, DEFAULT_QUIC_URL);
    EXPECT_EQ(state.max_depth, 7u);
    ASSERT_TRUE(state.connected);
    EXPECT_TRUE(state.connected->load());

    // Waits for the gateway request that the test answers below; its req_id ties the frames to
    // that subscription.
    auto depth = gateway_->wait_for_request(10, WAIT);
    ASSERT_TRUE(depth);
    // Two frames for position 0 from different market makers. The book is expected to end up with
    // one bid, ARCA at 187.25, and one ask.
    gateway_->send(simkit::depth_l2_frame(depth->req_id(), 0, "ARCA", 0, 1, "187.25", "300"));
    gateway_->send(simkit::depth_l2_frame(depth->req_id(), 0, "NSDQ", 0, 0, "187.30", "200"));
    std::size_t bids = 0, asks = 0;
    ASSERT_TRUE(eventually(
        [&] {
            // The book's fields are read only while its mutex is held.
            std::lock_guard lock(state.book->mutex);
            bids = state.book->value.bids.size();
            asks = state.book->value.asks.size();
            return bids == 1 && asks == 1;
        },
        WAIT));
    EXPECT_EQ(bids, 1u);
    EXPECT_EQ(asks, 1u);
    {
        std::lock_guard lock(state.book->mutex);
        ASSERT_EQ(state.book->value.bids.count(0), 1u);
        EXPECT_EQ(state.book->value.bids.at(0).name, "ARCA");
        EXPECT_EQ(state.book->value.bids.at(0).price, 187.25);
    }

    // Set before stopping, so TearDown does not stop the feed a second time.
    stopped_ = true;
    stop_feed(std::move(feed_->shutdown_tx));
    ASSERT_TRUE(service().wait_for_closed(1, WAIT));
    const quic::CloseReason reason = service().closed().front();
    EXPECT_TRUE(reason.application);
    EXPECT_EQ(reason.code, 0u);
    EXPECT_EQ(reason.reason, "shutdown");
    ASSERT_TRUE(logs_->wait_for("Tunnel accept loop shutting down", WAIT));
    // The listener is closed right after the connection.
    asio::io_context io;
    EXPECT_TRUE(eventually(
        [&] {
            tcp::socket s(io);
            boost::system::error_code ec;
            s.connect(listener, ec);
            return ec == asio::error::connection_refused;
        },
        WAIT));
    EXPECT_TRUE(gateway_->wait_until_no_open_sessions(WAIT));
    // The API key must not appear in any captured line.
    EXPECT_FALSE(logs_->contains("k-123"));
}

awaitable<std::optional<std::string>> intrude(tcp::endpoint listener, std::uint16_t* from) {
    auto socket = co_await connect_to(listener);
    if (!socket) co_return std::nullopt;
    *from = socket->local_endpoint().port();
    // An API handshake's first bytes; the gateway must never see them.
    (void)co_await write_text(*socket, std::string("API\0", 4));
    auto rest = co_await read_to_end(*socket);
    // A read error also yields "", the same as a close with no data.
    co_return rest.value_or("");
}

TEST_F(TunnelFeedRun, AnotherLocalClientIsRefusedAndNeverReachesTheTunnel) {
    start_feed();
    // One service line before and after the intrusion shows the refused client opened no tunnel
    // stream of its own.
    ASSERT_EQ(service().service_lines().size(), 1u);
    std::uint16_t from = 0;
    auto rest = loop_.run(intrude(feed_->listener, &from));
    ASSERT_TRUE(rest && *rest);
    EXPECT_EQ(**rest, "");  // closed without a byte
    EXPECT_TRUE(logs_->contains(
        fmt::format("Tunnel refused TCP from 127.0.0.1:{}: not the viewer's API client", from)));
    EXPECT_EQ(service().service_lines().size(), 1u);
    EXPECT_EQ(gateway_->open_sessions(), 1);
    // Only the viewer's API client was accepted.
    EXPECT_EQ(logs_->count("Tunnel accepted TCP from "), 1u);

    // The viewer's own connection goes on.
    auto depth = gateway_->wait_for_request(10, WAIT);
    ASSERT_TRUE(depth);
    EXPECT_TRUE(feed_->state.connected->load());
}

TEST_F(TunnelFeedRun, RejectedKeyFailsTheRunWithTheConnectError) {
    simkit::GatewayOptions options;
    gateway_ = std::make_unique<simkit::FakeGateway>(options);
    simkit::TunnelScript script;
    script.target_port = gateway_->port();
    // The service answers the auth with an error object, which must make the feed's start fail.
    script.auth_reply = "{\"error\":\"bad key\"}\n";
    start_service(script);
    auto feed = block_on(start_quic_tunnel_feed(service().url(), "AAPL", tunnel_args()));
    ASSERT_FALSE(feed);
    // The session logs its end just after it has closed the API client's connection.
    EXPECT_TRUE(logs_->wait_for("Tunnel auth failed: {\"error\":\"bad key\"}", WAIT));
    // The dropped signal shuts the accept loop down.
    EXPECT_TRUE(logs_->wait_for("Tunnel accept loop shutting down", WAIT));
}

}  // namespace
}  // namespace tarnwick::tunnel_test
