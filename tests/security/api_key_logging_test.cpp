// The API key never reaches a log line: every client that carries it runs its normal
// and its failure paths at TRACE, and neither the captured lines nor the log file written
// by init_logging hold the key or a piece of it. The file logger is installed without
// the key, as after a settings reload, so its own blanking cannot hide a leak.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/logging_setup.hpp"
#include "core/runtime.hpp"
#include "feed/run.hpp"
#include "ibkr/ibkr_client.hpp"
#include "support/log_capture.hpp"
#include "support/timed_recv.hpp"
#include "relay/luld.hpp"
#include "relay/quic_client.hpp"
#include "relay/ws_client.hpp"
#include "security/support.hpp"
#include "simkit/fake_gateway.hpp"
#include "simkit/fake_quic_relay.hpp"
#include "simkit/fake_tunnel_service.hpp"
#include "simkit/fake_ws_server.hpp"
#include "simkit/l2_frames.hpp"
#include "tunnel/feed_run.hpp"

namespace tarnwick::security {
namespace {


// Every line goes to the capture; the file logger gets what its filter lets through.
class TeeLogger final : public log::Logger {
  public:
    TeeLogger(std::shared_ptr<log::Logger> file, std::shared_ptr<log::CaptureLogger> capture)
        : file_(std::move(file)), capture_(std::move(capture)) {}
    // Trace as the highest level and enabled() always true mean every message is formatted and
    // reaches the capture, whatever the file logger would filter.
    [[nodiscard]] log::Level max_level() const noexcept override { return log::Level::Trace; }
    [[nodiscard]] bool enabled(log::Level, std::string_view) const noexcept override {
        return true;
    }
    void write(log::Level level, std::string_view target,
               std::string_view message) noexcept override {
        capture_->write(level, target, message);
        // The file logger's own filter still decides what it writes. It was set up at trace, so
        // the capture and the file see the same lines.
        if (file_->enabled(level, target)) file_->write(level, target, message);
    }

  private:
    // The logger that init_logging installed. Its last reference goes when TearDown restores the
    // previous logger.
    std::shared_ptr<log::Logger> file_;
    std::shared_ptr<log::CaptureLogger> capture_;
};

// name becomes the test-name suffix. key is handed to the clients, and pieces catch a key that was
// logged only in part or split at '&', '=', a quote or a backslash.
struct KeyCase {
    const char* name;
    std::string key;
    std::vector<std::string> pieces;  // none of them may appear anywhere
};

// A key written into a relay URL's query by the user.
constexpr const char* kEmbeddedKey = "EmbeddedQuartz";

// One key is URL-safe. The other two hold characters that URL encoding or JSON escaping would
// rewrite, so an encoded key would not match the raw key, but its pieces still would.
const KeyCase kKeys[] = {
    {"url_safe", "TWKEY-ZqXvPlumQuartz", {"TWKEY", "ZqXvPlumQuartz"}},
    {"with_ampersand", "TWKEY&ZqXv=PlumQuartz", {"TWKEY", "ZqXv", "PlumQuartz"}},
    {"quote_backslash_space", "TWKEY \"ZqXv\\PlumQuartz", {"TWKEY", "ZqXv", "PlumQuartz"}},
};

// The leak check runs in TearDown, so every test body below is covered without asserting anything
// itself. TrustTestCa supplies the test CA and the client runtime.
class ApiKeyNeverLogged : public TrustTestCa, public ::testing::WithParamInterface<KeyCase> {
  protected:
    void SetUp() override {
        TrustTestCa::SetUp();
        // mkstemp makes a unique empty file and fills in the X's. Only the name is kept, for
        // init_logging to open.
        char name[] = "/tmp/tarnwick-keylog-XXXXXX";
        const int fd = ::mkstemp(name);
        ASSERT_GE(fd, 0);
        ::close(fd);
        log_file_ = name;
        // Takes the current global logger out, keeping it so TearDown can put it back.
        previous_ = log::set_logger(nullptr);
        Args args;
        args.log_file = log_file_;
        args.log_level = "trace";
        // args has no api_key, so the file logger knows no key to blank. Only the clients
        // themselves keep the key out of the file.
        auto installed = init_logging(args);
        ASSERT_TRUE(installed) << installed.error().error.message();
        // The tee is built around the file logger that init_logging has just made current, and it
        // stays the global logger for the whole test.
        log::set_logger(std::make_shared<TeeLogger>(log::current_logger(), capture_));
    }
    void TearDown() override {
        log::set_logger(previous_);  // the file logger goes and closes its file
        std::ifstream in(log_file_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        ::unlink(log_file_.c_str());
        const std::string file = text.str();
        // Stops a pass with an empty file, where no search could have failed.
        EXPECT_FALSE(file.empty()) << "nothing reached the log file";
        // Each needle is looked for in the file and in every captured message, and each hit is
        // reported with its target.
        for (const auto& piece : needles()) {
            EXPECT_EQ(file.find(piece), std::string::npos) << "log file holds " << piece;
            for (const auto& line : capture_->lines())
                EXPECT_EQ(line.message.find(piece), std::string::npos)
                    << line.target << ": " << line.message;
        }
        TrustTestCa::TearDown();
    }
    // Adds the whole key and kEmbeddedKey to the pieces. The WebSocket test writes kEmbeddedKey
    // into a URL query by hand.
    std::vector<std::string> needles() const {
        auto out = GetParam().pieces;
        out.push_back(GetParam().key);
        out.emplace_back(kEmbeddedKey);
        return out;
    }
    std::optional<std::string> key() const { return GetParam().key; }
    // Blocks until a captured line contains text, or the timeout (10s by default) passes.
    bool wait_for(std::string_view text, std::chrono::milliseconds timeout = 10s) const {
        return capture_->wait_for(text, timeout);
    }

    // Built with the fixture, so it already exists when SetUp hands it to the tee.
    std::shared_ptr<log::CaptureLogger> capture_ = std::make_shared<log::CaptureLogger>();
    std::shared_ptr<log::Logger> previous_;
    std::string log_file_;
};

// Stops a relay or LULD task and waits until it has let its channel go.
template <class T>
void stop(ShutdownSender& tx, const Receiver<T>& rx) {
    // send(true) asks the task to stop, and reset drops this sender. closes then waits until the
    // task has dropped its end, so its last lines are logged before TearDown searches them.
    tx.send(true);
    tx.reset();
    EXPECT_TRUE(closes(rx));
}

// Runs one accepted session and one denied session. The auth prefix check shows the key does reach
// the relay while staying out of the logs. The undecodable datagram drives the decode-failure
// line, and the close drives the reconnect line.
TEST_P(ApiKeyNeverLogged, QuicRelayClient) {
    simkit::FakeRelayOptions denied;
    denied.auth_reply = "{\"status\":\"denied\"}\n";
    for (const bool accept : {true, false}) {
        simkit::FakeQuicRelay relay(accept ? simkit::FakeRelayOptions{} : denied);
        auto [tx, rx] = make_shutdown_signal();
        auto channels = spawn_quic_relay_client(relay.url(), "ABAT", key(), true, std::move(rx));
        if (accept) {
            ASSERT_TRUE(wait_for("L2 QUIC: authenticated and subscribed to ABAT"));
            const auto auth = quic_auth_line(key());
            EXPECT_EQ(relay.control_bytes(0).substr(0, auth.size()), auth);
            relay.send(0, {{simkit::RelayFrame::Kind::Datagram, simkit::depth_frame(5, 0, "bid", 1, 1)},
                           {simkit::RelayFrame::Kind::Datagram, {0xc1}}});
            ASSERT_TRUE(wait_for("Failed to decode QUIC datagram"));
            relay.close(0, 3, "bye");
            ASSERT_TRUE(wait_for("reconnecting in 3s"));
        } else {
            ASSERT_TRUE(wait_for("QUIC auth failed: "));
        }
        stop(tx, channels.status_rx);
    }
}

// The first block accepts either a connect or a connect failure. When a session exists, it checks
// that the key went into the request target, then sends a status message, an unknown type, bad
// binary and a valid frame, so that each text and binary log path runs.
TEST_P(ApiKeyNeverLogged, WebSocketRelayClient) {
    simkit::FakeWsServer server;
    {
        auto [tx, rx] = make_shutdown_signal();
        auto channels =
            spawn_ws_relay_client(server.url("/api/ws/l2"), "ABAT", key(), true, std::move(rx));
        ASSERT_TRUE(eventually(
            [&] {
                return capture_->contains("WS connected, subscribed") ||
                       capture_->contains("L2 WS connect failed");
            },
            10s));
        // A session appears only if the connect worked. Otherwise the sends are skipped, and only
        // the failure line is checked.
        if (auto session = server.wait_session(0, 100ms)) {
            EXPECT_NE(session->target().find("api_key="), std::string::npos);
            session->send_text(R"({"type":"Status","message":"hello"})");
            session->send_text(R"({"type":"Other"})");
            session->send_binary(std::string("\xc1", 1));
            session->send_binary(simkit::depth_frame(9, 0, 0, "bid", 1.0, 1, "NSDQ"));
            ASSERT_TRUE(wait_for("Failed to decode msgpack L2 message"));
            ASSERT_TRUE(wait_for("L2 WS unknown text message"));
        }
        stop(tx, channels.status_rx);
    }
    // Failed attempts name the URL: once as given, once with a key already in its query.
    server.set_reject_handshake(true);
    // The failure line names the URL. This URL already carries kEmbeddedKey in its query, so a key
    // that the user typed in must be hidden too.
    const std::string with_query = server.url("/api/ws/l2?api_key=") + kEmbeddedKey + "&depth=5";
    for (const auto& url : {server.url("/api/ws/l2"), with_query}) {
        // The failure count is taken before the client starts, so the wait needs a new failure
        // line and cannot pass on the previous pass's line.
        const auto failures = capture_->count("L2 WS connect failed (");
        auto [tx, rx] = make_shutdown_signal();
        auto channels = spawn_ws_relay_client(url, "ABAT", key(), false, std::move(rx));
        ASSERT_TRUE(
            eventually([&] { return capture_->count("L2 WS connect failed (") > failures; }, 10s));
        stop(tx, channels.status_rx);
    }
}

// The first pass accepts the handshake and delivers one band. The second pass rejects it, so the
// connect-failure line is logged.
TEST_P(ApiKeyNeverLogged, LuldFeed) {
    simkit::FakeWsServer server;
    for (const bool reject : {false, true}) {
        server.set_reject_handshake(reject);
        const auto failures = capture_->count("LULD WS connect failed");
        auto active = std::make_shared<std::atomic<bool>>(false);
        auto show = std::make_shared<std::atomic<bool>>(true);
        auto [tx, rx] = make_shutdown_signal();
        auto bands =
            spawn_luld_feed(server.url("/api/ws/luld"), "ABAT", active, show, key(), std::move(rx));
        ASSERT_TRUE(eventually(
            [&] {
                return capture_->count("LULD WS connect failed") > failures ||
                       (!reject && capture_->contains("LULD WS connected"));
            },
            10s));
        if (auto session = server.wait_session(0, 100ms); session && !reject) {
            session->send_text(R"({"type":"Luld","data":{"limit_up":2.5,"limit_down":1.5}})");
            // Waits up to 5s for the band made from the Luld text, which shows the message went
            // through the feed's parse path.
            auto band = block_on(recv_for(bands, 5s));
            EXPECT_TRUE(band.item);
        }
        stop(tx, bands);
    }
}

// When accepted, the tunnel auth line must hold "api_key". Stopping the feed must release the IBKR
// connection, and the service must see one connection close. When denied, the returned error text
// is searched for every needle as well.
TEST_P(ApiKeyNeverLogged, TunnelFeedAndItsIbkrConnect) {
    simkit::FakeGateway gateway;
    simkit::FakeWsServer luld;
    for (const bool accept : {true, false}) {
        simkit::TunnelScript script;
        script.target_port = gateway.port();
        if (!accept) script.auth_reply = "{\"error\":\"bad key\"}\n";
        simkit::TunnelService service(script);
        Args args;
        args.protocol = "quic-tunnel";
        args.api_key = key();
        args.tunnel_ibkr_host = "ib-gateway.example";
        args.remote = luld.url("/api/ws/l2");
        args.ibkr_rows = 5;
        auto feed = block_on(start_quic_tunnel_feed(service.url(), "AAPL", args));
        if (accept) {
            ASSERT_TRUE(feed) << feed.error().message();
            EXPECT_TRUE(gateway.wait_for_request(10, 10s));
            ASSERT_EQ(service.auth_lines().size(), 1u);
            EXPECT_NE(service.auth_lines()[0].find("api_key"), std::string::npos);
            stop_feed(std::move(feed->shutdown_tx));
            EXPECT_TRUE(wait_for("IBKR direct connection released for AAPL"));
            EXPECT_TRUE(service.wait_for_closed(1, 10s));
        } else {
            ASSERT_FALSE(feed);
            for (const auto& piece : needles())
                EXPECT_EQ(feed.error().message().find(piece), std::string::npos);
            EXPECT_TRUE(wait_for("Tunnel auth failed: "));
        }
        // Both paths must end the tunnel's accept loop. Waiting for its line means its lines are
        // captured before TearDown.
        EXPECT_TRUE(wait_for("Tunnel accept loop shutting down"));
    }
}

TEST_P(ApiKeyNeverLogged, DirectIbkrConnect) {
    // The gateway reports client_id 1100 as in use, so the connect has to retry and log the
    // alternate id, 1101.
    simkit::FakeGateway gateway(simkit::GatewayOptions{.client_ids_in_use = {1100}});
    for (const bool reachable : {true, false}) {
        Args args;
        args.host = "127.0.0.1";
        // The unreachable pass uses loopback port 1, where nothing is expected to listen, so the
        // connect fails.
        args.port = reachable ? gateway.port() : std::uint16_t{1};
        args.api_key = key();
        args.ibkr_rows = 5;
        auto [tx, rx] = make_shutdown_signal();
        auto connected = block_on(connect_ibkr_and_subscribe("AAPL", args, std::move(rx)));
        if (reachable) {
            ASSERT_TRUE(connected) << connected.error().message();
            EXPECT_TRUE(wait_for("Connected with alternate client_id=1101"));
            // The same stop as stop() uses, but there is no channel to watch. The release log line
            // marks the end instead.
            tx.send(true);
            tx.reset();
            EXPECT_TRUE(wait_for("IBKR direct connection released for AAPL"));
        } else {
            ASSERT_FALSE(connected);
        }
    }
}

// Names each instance by its key case, for example .../url_safe.
INSTANTIATE_TEST_SUITE_P(Keys, ApiKeyNeverLogged, ::testing::ValuesIn(kKeys),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::security
