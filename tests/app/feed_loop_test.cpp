#include "app/feed_loop.hpp"

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/runtime.hpp"
#include "simkit/fake_gateway.hpp"
#include "simkit/fake_tunnel_service.hpp"
#include "simkit/test_ca.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temporary_home.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A port on 127.0.0.1 that nothing listens on: bound by the system, then released.
std::uint16_t closed_port() {
    asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor closes when this function returns, so
    // the port is free but nothing listens on it.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// What the display was handed in one run.
struct SeenRun {
    std::string symbol;
    std::string protocol;
    std::string api_key;
    std::size_t max_depth = 0;
    std::size_t depth = 0;
    bool tape_empty = false;
    bool connected_given = false;
    // Weak, so keeping the record does not keep the run's book alive. Tests wait for it to expire
    // to see that the stopped run let go of its values.
    std::weak_ptr<Locked<OrderBook>> book;
};

// Stands in for the display: records the record it gets and ends as scripted.
struct ScriptedDisplay {
    std::deque<Result<TuiOutcome>> script;
    std::vector<SeenRun> seen;
    // Called after the record is taken and before the outcome is returned, so it can change the
    // run's state or wait on the feed while the run is live.
    std::function<void(FeedState&)> during;  // runs while "displaying"

    // The callable captures this, so the ScriptedDisplay must outlive every run that calls it.
    // Each call appends one SeenRun, so seen.size() counts display calls.
    RunDisplay as_display() {
        return [this](FeedState state) -> Result<TuiOutcome> {
            SeenRun run;
            run.symbol = state.book->value.symbol;
            run.protocol = state.protocol;
            run.api_key = state.api_key;
            run.max_depth = state.max_depth;
            // Read before during runs, so a depth stored by during shows up here only if it
            // carried over into the next run's state.
            run.depth = state.display_depth->load();
            run.tape_empty = state.trade_tape->value.empty();
            run.connected_given = state.connected != nullptr;
            run.book = state.book;
            seen.push_back(run);
            if (during) during(state);
            if (script.empty()) return TuiOutcome::quit();
            auto next = std::move(script.front());
            script.pop_front();
            return next;
        };
    }
};

class FeedLoop : public ::testing::Test {
  protected:
    void SetUp() override {
        home_.emplace("tarnwick-loop");
        ASSERT_FALSE(home_->path().empty());
        // Every WebSocket run's connect goes to a port with no listener, while the loop itself
        // still ends normally in the tests that expect success.
        relay_url_ = fmt::format("ws://127.0.0.1:{}/api/ws/l2", closed_port());
    }
    void TearDown() override { home_.reset(); }

    void write_settings(const std::string& text) { home_->write_settings(text); }

    // Runs the loop on the main context, as the program does.
    Result<void> run_loop(FeedLoopState loop, RunDisplay display) {
        auto& main = runtime_.main_context();
        // A stopped io_context's run returns at once until restarted, so without this every
        // run_loop call after the first would do nothing.
        main.restart();
        std::optional<Result<void>> result;
        asio::co_spawn(main,
                       run_feed_loop(loop.args, loop.symbol, loop.protocol, loop.remote,
                                     loop.quic_url, loop.tunnel_quic_url, std::move(display)),
                       [&](std::exception_ptr error, Result<void> outcome) {
                           // When the coroutine throws, outcome carries no real result, so it is
                           // replaced by a failure.
                           if (error) outcome = fail("exception");
                           result = std::move(outcome);
                           // Stopping the context makes main.run return as soon as the loop
                           // finishes, even if other work is still queued on it.
                           main.stop();
                       });
        main.run();
        // Empty only if run returned without the completion handler having run; that counts as a
        // failure.
        return result.value_or(fail("the loop did not finish"));
    }

    // Sets protocol and remote both in args and in the loop's own fields. The QUIC URLs are copied
    // from args as they are.
    FeedLoopState ws_loop(std::string symbol = "ABAT") {
        FeedLoopState loop;
        loop.args.protocol = "ws";
        loop.args.remote = relay_url_;
        loop.symbol = std::move(symbol);
        loop.protocol = "ws";
        loop.remote = relay_url_;
        loop.quic_url = loop.args.quic_url;
        loop.tunnel_quic_url = loop.args.tunnel_quic_url;
        return loop;
    }

    log::ScopedLogCapture logs_;
    Runtime runtime_{2};
    std::optional<test::TemporaryHome> home_;
    std::string relay_url_;
};

// Three display calls: a switch to the same symbol, a switch to MSFT, then quit. during changes
// the depth and the tape in each run, yet each next run sees depth 10 and an empty tape. So these
// are built fresh per run, while args' api_key and ibkr_rows reach every run as api_key and
// max_depth.
TEST_F(FeedLoop, SwitchSymbolStartsAFreshRunAndTheStoppedRunWindsDown) {
    ScriptedDisplay display;
    display.script = {TuiOutcome::switch_symbol("ABAT"), TuiOutcome::switch_symbol("MSFT"),
                      TuiOutcome::quit()};
    display.during = [](FeedState& state) {
        // Changes the user makes do not carry over to the next run.
        state.display_depth->store(3);
        std::lock_guard lock(state.trade_tape->mutex);
        state.trade_tape->value.push_back({"09:30:00", "ARCA", 1.0, 1});
    };
    FeedLoopState loop = ws_loop();
    loop.args.api_key = "k-1";
    loop.args.ibkr_rows = 7;
    ASSERT_TRUE(run_loop(loop, display.as_display()));

    ASSERT_EQ(display.seen.size(), 3u);
    // A switch to the current symbol still starts a new run, so the second run is ABAT again.
    const char* symbols[] = {"ABAT", "ABAT", "MSFT"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const SeenRun& run = display.seen[i];
        EXPECT_EQ(run.symbol, symbols[i]);
        EXPECT_EQ(run.protocol, "ws");
        EXPECT_EQ(run.api_key, "k-1");
        EXPECT_EQ(run.max_depth, 7u);
        EXPECT_EQ(run.depth, 10u);
        EXPECT_TRUE(run.tape_empty);
        EXPECT_TRUE(run.connected_given);
        // The relay task ends on the run's signal, its channels close, and the forwarders
        // release the run's values.
        EXPECT_TRUE(eventually([&] { return run.book.expired(); }));
    }
    // Each switch logs its old and new symbol once, including the switch to the same symbol.
    EXPECT_EQ(logs_->count("Switching symbol: ABAT -> ABAT"), 1u);
    EXPECT_EQ(logs_->count("Switching symbol: ABAT -> MSFT"), 1u);
}

// The display's error is what the loop returns, with both layers of its chain intact, and the
// single run's book is still released.
TEST_F(FeedLoop, DisplayErrorEndsTheLoopAfterTheRunIsStopped) {
    ScriptedDisplay display;
    display.script = {fail(Error("Inappropriate ioctl for device").context("terminal set-up"))};
    const Result<void> result = run_loop(ws_loop(), display.as_display());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(),
              (std::vector<std::string>{"terminal set-up", "Inappropriate ioctl for device"}));
    ASSERT_EQ(display.seen.size(), 1u);
    EXPECT_TRUE(eventually([&] { return display.seen[0].book.expired(); }));
}

// True if any captured line came from the given log target; used to tell which client a run
// started.
bool logged_by(const log::CaptureLogger& logger, std::string_view target) {
    for (const auto& line : logger.lines())
        if (line.target == target) return true;
    return false;
}

// Protocol matching is exact. An empty string, another case, a trailing space or another word all
// fall back to the WebSocket client, and none of them starts the QUIC client.
TEST_F(FeedLoop, EveryProtocolButTheThreeExactWordsRunsTheWebSocketFeed) {
    for (const char* protocol : {"ws", "", "QUIC", "Direct", "quic-tunnel ", "websocket"}) {
        SCOPED_TRACE(protocol);
        log::ScopedLogCapture logs;
        ScriptedDisplay display;
        bool ws_client_ran = false;
        display.during = [&](FeedState&) {
            // The WebSocket client reports its failed connect to the closed port.
            ws_client_ran = eventually([&] { return logged_by(*logs, "tarnwick::ws_client"); });
        };
        FeedLoopState loop = ws_loop();
        loop.protocol = protocol;
        ASSERT_TRUE(run_loop(loop, display.as_display()));
        EXPECT_TRUE(ws_client_ran);
        EXPECT_FALSE(logged_by(*logs, "tarnwick::quic_client"));
    }
}

// Direct mode to a port with no listener fails the loop before any display call, so seen stays
// empty.
TEST_F(FeedLoop, DirectRunWithoutGatewayFailsBeforeTheDisplay) {
    ScriptedDisplay display;
    FeedLoopState loop = ws_loop();
    loop.protocol = "direct";
    loop.args.direct = true;
    loop.args.host = "127.0.0.1";
    loop.args.port = closed_port();
    const Result<void> result = run_loop(loop, display.as_display());
    EXPECT_FALSE(result);
    EXPECT_TRUE(display.seen.empty());
}

// The tunnel run hands its record to the display the loop was given, as the other runs
// do, while its feed runs through the tunnel, and stops the tunnel once the display ends.
TEST_F(FeedLoop, TunnelRunGoesToTheGivenDisplayAndStopsTheTunnelAfterIt) {
    // SSL_CERT_FILE is process-wide, so its old value is kept here and restored at the end;
    // meanwhile it points at the shared test CA.
    std::optional<std::string> old_roots;
    if (const char* roots = std::getenv("SSL_CERT_FILE")) old_roots = roots;
    ::setenv("SSL_CERT_FILE", simkit::shared_test_ca().ca_cert.c_str(), 1);
    {
        // The inner scope ends gateway and service before the environment variable is restored.
        simkit::FakeGateway gateway;
        simkit::TunnelScript script;
        script.target_port = gateway.port();
        simkit::TunnelService service(script);

        ScriptedDisplay display;
        bool depth_requested = false;
        display.during = [&](FeedState&) {
            // Blocks the display for up to 15 seconds, so depth_requested shows the feed reached
            // the gateway through the tunnel while the display was open.
            depth_requested = gateway.wait_for_request(10, 15s).has_value();
        };
        FeedLoopState loop = ws_loop("AAPL");
        loop.protocol = "quic-tunnel";
        loop.args.protocol = "quic-tunnel";
        loop.args.api_key = "k-1";
        loop.args.tunnel_ibkr_host = "ib-gateway.example";
        loop.args.ibkr_rows = 7;
        loop.tunnel_quic_url = service.url();
        ASSERT_TRUE(run_loop(loop, display.as_display()));

        ASSERT_EQ(display.seen.size(), 1u);
        const SeenRun& run = display.seen[0];
        EXPECT_EQ(run.symbol, "AAPL");
        EXPECT_EQ(run.protocol, "quic-tunnel");
        EXPECT_EQ(run.api_key, "k-1");
        EXPECT_EQ(run.max_depth, 7u);
        EXPECT_TRUE(run.connected_given);
        EXPECT_TRUE(depth_requested);
        // The stop closes the tunnel's connection, and the run's values are let go.
        ASSERT_TRUE(service.wait_for_closed(1, 15s));
        // The reason shows the connection was closed by the stop after the display ended.
        EXPECT_EQ(service.closed().front().reason, "shutdown");
        EXPECT_TRUE(eventually([&] { return run.book.expired(); }, 15s));
    }
    if (old_roots)
        ::setenv("SSL_CERT_FILE", old_roots->c_str(), 1);
    else
        ::unsetenv("SSL_CERT_FILE");
}

// The file makes the next run a direct one to a port with no listener. Its remote carries an
// api_key, which the log line shows removed while depth=5 stays.
TEST_F(FeedLoop, ReloadedSettingsChooseTheNextRunAndAreLoggedWithoutTheKey) {
    write_settings(fmt::format(
        R"({{"protocol": "direct", "host": "127.0.0.1", "port": {},
            "remote": "ws://127.0.0.1:9/api/ws/l2?api_key=sekret&depth=5"}})",
        closed_port()));
    ScriptedDisplay display;
    display.script = {TuiOutcome::reload_settings()};
    const Result<void> result = run_loop(ws_loop(), display.as_display());
    // The next run is a direct run, and nothing listens at the saved port.
    EXPECT_FALSE(result);
    EXPECT_EQ(display.seen.size(), 1u);
    // The file sets neither QUIC URL, so these are the values the args already held.
    EXPECT_TRUE(logs_->contains(
        "Settings reloaded (protocol=direct, remote=ws://127.0.0.1:9/api/ws/l2?depth=5, "
        "quic=quic://relay.pelorin.example:4433, tunnel_quic=quic://relay.pelorin.example:4433)"));
    // No captured line may contain the key's value, not only the reload line.
    for (const auto& line : logs_->lines())
        EXPECT_EQ(line.message.find("sekret"), std::string::npos) << line.message;
}

// Each case calls reload_settings directly on a loop whose remote is stale. Fields in the file
// override args, and a missing or malformed file leaves args as they were. In every case remote is
// rebuilt from args.remote rather than kept.
TEST_F(FeedLoop, ReloadSettingsMergesOverTheCurrentOptions) {
    struct Case {
        const char* name;
        const char* settings;  // nullptr: no file
        bool direct_before;
        std::string protocol_after;
        bool direct_after;
        std::string remote_after;
    };
    const std::string remote = "ws://127.0.0.1:9/l2";
    const Case cases[] = {
        {"no file", nullptr, false, "ws", false, remote},
        {"no file, direct", nullptr, true, "direct", true, remote},
        {"ws over direct", R"({"protocol": "ws"})", true, "ws", false, remote},
        {"direct", R"({"protocol": "direct"})", false, "direct", true, remote},
        {"no protocol keeps the choice", R"({"depth": 5})", true, "direct", true, remote},
        {"malformed file is no file", R"({"protocol": 5})", false, "ws", false, remote},
        {"remote", R"({"remote": "wss://other.example/api/ws/l2"})", false, "ws", false,
         "wss://other.example/api/ws/l2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the settings file left by the previous case.
        fs::remove_all(home_->path() / ".config");
        if (c.settings) write_settings(c.settings);
        FeedLoopState loop = ws_loop();
        loop.args.remote = remote;
        loop.args.direct = c.direct_before;
        // protocol starts as effective_protocol gives for args, which is why "no file, direct"
        // expects direct.
        loop.protocol = effective_protocol(loop.args);
        loop.remote = "stale";
        log::ScopedLogCapture logs;
        reload_settings(loop);
        EXPECT_EQ(loop.protocol, c.protocol_after);
        EXPECT_EQ(loop.args.direct, c.direct_after);
        EXPECT_EQ(loop.remote, c.remote_after);
        EXPECT_EQ(loop.symbol, "ABAT");
        const auto lines = logs->lines();
        // Exactly one Info line on tarnwick_tui, whose URLs match the state after the reload.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].target, "tarnwick_tui");
        EXPECT_EQ(lines[0].level, log::Level::Info);
        EXPECT_EQ(lines[0].message,
                  fmt::format("Settings reloaded (protocol={}, remote={}, quic={}, tunnel_quic={})",
                              c.protocol_after, c.remote_after, loop.args.quic_url,
                              loop.args.tunnel_quic_url));
    }
}

// stop_feed sets the value seen by every receiver copy and consumes the sender. So changed first
// reports the change to true, then false once the sender is gone.
TEST(StopFeed, SetsTheSignalForEveryListenerAndDropsTheSender) {
    Runtime runtime(1);
    auto [tx, rx] = make_shutdown_signal();
    ShutdownReceiver other = rx;
    stop_feed(std::move(tx));
    EXPECT_TRUE(rx.borrow());
    EXPECT_TRUE(other.is_shutdown());
    EXPECT_TRUE(block_on(other.changed()));   // the change to true
    EXPECT_FALSE(block_on(other.changed()));  // then the sender is gone

    // Nobody listens: nothing to set, and nothing fails.
    auto [lonely_tx, lonely_rx] = make_shutdown_signal();
    // Replacing the only receiver leaves the sender with none, and stop_feed must still complete.
    lonely_rx = ShutdownReceiver();
    EXPECT_EQ(lonely_tx.receiver_count(), 0u);
    stop_feed(std::move(lonely_tx));
}

}  // namespace
}  // namespace tarnwick
