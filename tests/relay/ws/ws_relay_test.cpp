/*
 * Drives the L2 WebSocket relay task against a fake WebSocket server and checks what it sends, how
 * it decodes and routes binary frames, when it reconnects and how it shuts down, mostly through
 * exact log lines under one target. The WsRelay fixture owns the server, a log capture, the
 * shutdown sender and the channel receivers; start() hands the senders to a new ws_relay_task.
 * TearDown always sends the stop signal and, if a task was started, expects it to end, so no task
 * outlives its test. A few tests call spawn_ws_relay_client with their own shutdown pair instead.
 */
#include "relay/ws_client.hpp"

#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/runtime.hpp"
#include "relay/support.hpp"
#include "simkit/fake_ws_server.hpp"
#include "simkit/l2_frames.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using simkit::FakeWsServer;
using simkit::FakeWsSession;
using log::Level;
using testing::has_line;
using testing::kShortReconnectDelay;
using testing::kShortReconnectText;
using testing::lines_of;
using testing::ws_reconnect_line;

// Log target of the relay's lines; lines_of and has_line filter on it, so lines from other
// components never enter these comparisons.
constexpr const char* WS = "tarnwick::ws_client";
// The texts are compared byte for byte with what the server received, so key order and spacing
// must match what the client sends.
const std::string SUBSCRIBE = R"({"action":"subscribe","symbol":"ABAT"})";
const std::string SUBSCRIBE_LULD = R"({"action":"subscribe_luld","symbol":"ABAT"})";
const std::string PONG = R"({"action":"pong"})";

class WsRelay : public ::testing::Test {
  protected:
    // The channel set is split: receivers stay in the fixture for the test to read, senders move
    // into the task. The default timings are a 200ms read wait and the short reconnect delay.
    void start(const std::string& url, bool luld = false,
               WsRelayTimings timings = {200ms, kShortReconnectDelay}) {
        auto set = make_relay_channels();
        channels = std::move(set.channels);
        spawn(ws_relay_task(url, url, "ABAT", luld, channels.connected, std::move(set.senders),
                            stop.subscribe(), timings));
        // TearDown waits for the task to end only when this flag is set.
        started = true;
    }
    // The task ended: it dropped its senders.
    bool task_ended(std::chrono::milliseconds timeout = 3s) {
        return testing::task_ended(channels.status_rx, timeout);
    }
    // Waits for the session with this index, then for its first text, the subscription, so a
    // returned session has already subscribed. A null session comes back as is; the text wait's
    // result is not checked.
    std::shared_ptr<FakeWsSession> live_session(std::size_t index = 0) {
        auto session = server.wait_session(index, 3s);
        if (session) session->wait_texts(1, 3s);
        return session;
    }
    void TearDown() override {
        stop.send(true);
        if (started) {
            EXPECT_TRUE(task_ended());
        }
    }

    bool started = false;

    log::ScopedLogCapture logs;
    Runtime runtime{2};
    FakeWsServer server;
    ShutdownSender stop = make_shutdown_signal().first;
    RelayChannels channels;
};

// Each pass has its own capture and shutdown pair, but the server counts sessions across both
// passes, so the LULD pass waits for session 1. The key goes into the target's query, yet no
// captured line may contain it.
TEST_F(WsRelay, SubscribesWithOrWithoutLuld) {
    for (bool luld : {false, true}) {
        SCOPED_TRACE(luld);
        log::ScopedLogCapture scoped;
        auto [tx, rx] = make_shutdown_signal();
        auto relay =
            spawn_ws_relay_client(server.url("/api/ws/l2"), "ABAT", "k1", luld, std::move(rx));
        auto session = server.wait_session(luld ? 1 : 0, 3s);
        ASSERT_TRUE(session);
        ASSERT_TRUE(session->wait_texts(luld ? 2 : 1, 3s));
        std::vector<std::string> expected{SUBSCRIBE};
        if (luld) expected.push_back(SUBSCRIBE_LULD);
        EXPECT_EQ(session->texts(), expected);
        EXPECT_EQ(session->target(), "/api/ws/l2?api_key=k1");
        ASSERT_TRUE(scoped->wait_for("L2 WS connected", 3000ms));
        EXPECT_TRUE(relay.connected->load());
        std::string info = luld ? "L2 WS connected, subscribed to ABAT (with LULD)"
                                : "L2 WS connected, subscribed to ABAT";
        EXPECT_TRUE(has_line(*scoped, Level::Info, WS, info));
        tx.send(true);
        EXPECT_TRUE(testing::task_ended(relay.status_rx, 15s));
        EXPECT_FALSE(relay.connected->load());
        for (const auto& line : scoped->lines())
            EXPECT_EQ(line.message.find("k1"), std::string::npos);
    }
}

TEST_F(WsRelay, AnswersPingTextsAndLogsOtherTexts) {
    start(server.url("/api/ws/l2"));
    auto session = live_session();
    ASSERT_TRUE(session);
    // Lower- and upper-case "ping" types and a numeric type count as unknown text, Status gets its
    // own line, and the bare "Ping" and the Ping object with an extra field leave no Debug line.
    for (const char* text :
         {"Ping", R"({"type":"ping"})", R"({"type":"PING"})", R"({"type":1})",
          R"({"type":"Status","message":"halted"})", "[1,2]", R"({"type":"Ping","extra":true})"})
        session->send_text(text);
    ASSERT_TRUE(session->wait_texts(2, 3s));
    EXPECT_EQ(session->texts(), (std::vector<std::string>{SUBSCRIBE, PONG}));
    EXPECT_EQ(
        lines_of(*logs, Level::Debug, WS),
        (std::vector<std::string>{R"(L2 WS unknown text message: {"type":"ping"})",
                                  R"(L2 WS unknown text message: {"type":"PING"})",
                                  R"(L2 WS unknown text message: {"type":1})",
                                  R"(L2 WS status message: {"type":"Status","message":"halted"})",
                                  "L2 WS unknown text message: [1,2]"}));
}

TEST_F(WsRelay, PingMessageGetsOnePongWithItsPayload) {
    start(server.url("/api/ws/l2"));
    auto session = live_session();
    ASSERT_TRUE(session);
    // The control-frame Ping must be answered with a Pong carrying the same bytes, including the
    // 0x01; exactly one Pong is expected.
    session->send_ping("keep\x01alive");
    session->send_text(R"({"type":"Ping"})");  // answered after the Pong, so ordering shows
    ASSERT_TRUE(session->wait_texts(2, 3s));
    ASSERT_TRUE(session->wait_pongs(1, 3s));
    EXPECT_EQ(session->pongs(), (std::vector<std::string>{"keep\x01alive"}));
}

TEST_F(WsRelay, QuietRelayKeepsTheConnection) {
    // With a 50ms read wait, about eight waits expire in the 400ms below; the 300ms reconnect
    // delay would show as a second session if any of them dropped the connection.
    start(server.url("/api/ws/l2"), false, {50ms, 300ms});
    auto session = live_session();
    ASSERT_TRUE(session);
    ASSERT_TRUE(logs->wait_for("L2 WS connected", 3000ms));
    auto before = logs->lines().size();
    // Several read waits expire meanwhile; none may log, drop the connection or clear the
    // flag.
    EXPECT_FALSE(eventually(
        [&] {
            return logs->lines().size() != before || !channels.connected->load() || session->gone();
        },
        400ms));
    EXPECT_EQ(logs->lines().size(), before);
    EXPECT_TRUE(channels.connected->load());
    EXPECT_FALSE(session->gone());
    // A frame after the quiet spell still reaches the depth channel; the frame's second number
    // becomes the level position 0 and its third selects Insert.
    session->send_binary(simkit::depth_frame(1, 0, 0, "bid", 10.5, 100, "ARCA"));
    auto update = testing::recv_one(channels.depth_rx);
    ASSERT_TRUE(update);
    EXPECT_EQ(*update, (DepthUpdate{"ARCA", 10.5, 100, 0, BookSide::Bid, DepthOperation::Insert}));
    EXPECT_EQ(server.session_count(), 1u);
}

TEST_F(WsRelay, FramesAreDecodedCheckedAndDispatched) {
    start(server.url("/api/ws/l2"));
    auto session = live_session();
    ASSERT_TRUE(session);
    // As the expected update shows, the third number 2 selects Delete, and the second number
    // becomes position 3.
    session->send_binary(simkit::depth_frame(1000, 3, 2, "ask", 10.75, 0, ""));
    session->send_binary(std::string("\x93\x01\x02", 3));  // an array, not an envelope
    session->send_binary(simkit::trade_frame(1002, "10:00:01", 10.7, 300, "NSDQ"));
    session->send_binary(simkit::luld_frame(1003, 11.5, 9.5));

    auto update = testing::recv_one(channels.depth_rx);
    ASSERT_TRUE(update);
    EXPECT_EQ(*update, (DepthUpdate{"", 10.75, 0, 3, BookSide::Ask, DepthOperation::Delete}));
    auto trade = testing::recv_one(channels.trade_rx);
    ASSERT_TRUE(trade);
    EXPECT_EQ(*trade, (TradePrint{"10:00:01", "NSDQ", 10.7, 300}));
    auto band = testing::recv_one(channels.luld_rx);
    ASSERT_TRUE(band);
    EXPECT_EQ(*band, (LuldBand{11.5, 9.5}));

    auto debug = lines_of(*logs, Level::Debug, WS);
    ASSERT_EQ(debug.size(), 1u);
    // The array frame yields the one Debug line; the other three decode and are dispatched.
    EXPECT_TRUE(debug[0].starts_with("Failed to decode msgpack L2 message: ")) << debug[0];
    // The first envelope is never a gap; the broken frame left the last number at 1000.
    EXPECT_EQ(lines_of(*logs, Level::Warn, WS),
              (std::vector<std::string>{"L2 seq gap: 1 messages missed (last=1000, got=1002)"}));
}

TEST_F(WsRelay, LostConnectionReconnectsAfterTheDelay) {
    start(server.url("/api/ws/l2"));
    auto first = live_session(0);
    ASSERT_TRUE(first);
    // A Close from the server clears the connected flag and leads to the reconnect line, with no
    // Error line.
    first->send_close();
    ASSERT_TRUE(eventually([&] { return !channels.connected->load(); }, 15s));
    const std::string reconnect = ws_reconnect_line("ABAT", kShortReconnectText);
    ASSERT_TRUE(logs->wait_for(reconnect, 3000ms));
    auto lost_at = std::chrono::steady_clock::now();
    auto second = live_session(1);
    ASSERT_TRUE(second);
    // Measured from when the line was seen, a little after the wait began.
    EXPECT_GE(std::chrono::steady_clock::now() - lost_at, kShortReconnectDelay - 50ms);
    EXPECT_TRUE(eventually([&] { return channels.connected->load(); }, 15s));
    EXPECT_TRUE(lines_of(*logs, Level::Error, WS).empty());

    second->drop();  // no Close message: a read error
    ASSERT_TRUE(eventually([&] { return lines_of(*logs, Level::Error, WS).size() == 1; }, 15s));
    EXPECT_TRUE(lines_of(*logs, Level::Error, WS)[0].starts_with("L2 WS error: "));
    EXPECT_TRUE(live_session(2));
    // Both losses, the Close and the dropped socket, produce the same reconnect line.
    EXPECT_EQ(logs->count(reconnect), 2u);
}

TEST_F(WsRelay, UnreachableRelayRetriesEveryFiveSeconds) {
    server.set_refuse(true);
    auto [tx, rx] = make_shutdown_signal();
    std::string relay_url = server.url("/api/ws/l2?x=1");
    auto relay = spawn_ws_relay_client(relay_url, "ABAT", "secret&more", false, std::move(rx));
    // accept_count counts TCP accepts even while the server refuses the handshake, so each attempt
    // shows up here.
    ASSERT_TRUE(eventually([&] { return server.accept_count() >= 1; }, 15s));
    auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return server.accept_count() >= 2; }, 8s));
    auto gap = std::chrono::steady_clock::now() - first;
    // This client uses its own default delay; 4.5s to 7s brackets a five-second retry with
    // scheduling slack.
    EXPECT_GE(gap, 4500ms);
    EXPECT_LE(gap, 7000ms);
    auto warns = lines_of(*logs, Level::Warn, WS);
    ASSERT_GE(warns.size(), 1u);
    EXPECT_TRUE(warns[0].starts_with("L2 WS connect failed (" + relay_url + "): ")) << warns[0];
    auto lines = logs->lines();
    // Each connect failure must be followed directly by the reconnect line, with nothing logged
    // between them.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].message.starts_with("L2 WS connect failed")) {
            EXPECT_EQ(lines[i + 1].message, ws_reconnect_line());
        }
    }
    // The API key, with its '&', must appear in no captured line.
    for (const auto& line : lines) EXPECT_EQ(line.message.find("secret"), std::string::npos);
    EXPECT_FALSE(relay.connected->load());
    tx.send(true);
    EXPECT_TRUE(testing::task_ended(relay.status_rx, 15s));
}

// A 101 that names an extension or a subprotocol the client never offered is a failed
// attempt like any other, retried after the delay; a plain 101 then connects.
TEST_F(WsRelay, HandshakeNamingWhatWasNotOfferedIsRetried) {
    const std::string url = server.url("/api/ws/l2");
    const std::string reconnect = ws_reconnect_line("ABAT", kShortReconnectText);
    server.set_handshake_fields({{"Sec-WebSocket-Extensions", "permessage-deflate"}});
    start(url);
    ASSERT_TRUE(testing::line_then(
        *logs, Level::Warn, WS,
        "L2 WS connect failed (" + url + "): " + testing::UNOFFERED_EXTENSION, reconnect));
    // A new accept shows the first failed attempt was followed by another before the fields
    // change, so the subprotocol warning comes from a later attempt.
    const std::size_t accepts = server.accept_count();
    EXPECT_TRUE(eventually([&] { return server.accept_count() > accepts; }, 15s));
    server.set_handshake_fields({{"Sec-WebSocket-Protocol", "x"}});
    EXPECT_TRUE(testing::line_then(
        *logs, Level::Warn, WS,
        "L2 WS connect failed (" + url + "): " + testing::UNOFFERED_SUBPROTOCOL, reconnect));
    EXPECT_FALSE(logs->contains("L2 WS connected"));
    EXPECT_FALSE(channels.connected->load());

    server.set_handshake_fields({});
    ASSERT_TRUE(logs->wait_for("L2 WS connected, subscribed to ABAT", 3000ms));
    EXPECT_TRUE(channels.connected->load());
    EXPECT_TRUE(lines_of(*logs, Level::Error, WS).empty());
}

TEST_F(WsRelay, UnparsableUrlIsAFailedAttempt) {
    // The spaces make the URL unparsable; this still produces exactly one connect-failed warning
    // and then the disconnected line, like any failed attempt.
    start("wss://relay example/api/ws/l2?api_key=a b");
    ASSERT_TRUE(logs->wait_for("L2 WS disconnected for ABAT", 3000ms));
    auto warns = lines_of(*logs, Level::Warn, WS);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_TRUE(warns[0].starts_with("L2 WS connect failed (")) << warns[0];
}

TEST_F(WsRelay, ShutdownBeforeConnect) {
    // The stop signal is already set when the task subscribes, so it ends without contacting the
    // server.
    stop.send(true);
    start(server.url("/api/ws/l2"));
    EXPECT_TRUE(task_ended());
    EXPECT_TRUE(has_line(*logs, Level::Info, WS, "L2 WS task: shutdown before connect for ABAT"));
    EXPECT_EQ(server.accept_count(), 0u);
}

TEST_F(WsRelay, ShutdownDuringConnect) {
    // Listens but never accepts: the TCP connect completes, the handshake never does.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // Non-blocking, so the accept inside eventually fails with an error until the client's
    // connection has arrived, and eventually retries it.
    silent.non_blocking(true);
    start("ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/api/ws/l2");
    // The client's connection is taken and held; its handshake request is never answered.
    boost::asio::ip::tcp::socket held(io);
    ASSERT_TRUE(eventually([&] {
        boost::system::error_code ec;
        silent.accept(held, ec);
        return !ec;
    }));
    stop.send(true);
    EXPECT_TRUE(task_ended());
    EXPECT_TRUE(has_line(*logs, Level::Info, WS, "L2 WS task: shutdown during connect for ABAT"));
    // Stopping during connect is not a failed attempt: no warning is logged.
    EXPECT_TRUE(lines_of(*logs, Level::Warn, WS).empty());
}

TEST_F(WsRelay, ShutdownDuringReconnectWaitIsSilent) {
    server.set_refuse(true);
    // The 5s reconnect delay is far longer than the 1s allowed below, so the task must leave its
    // wait as soon as the stop arrives.
    start(server.url("/api/ws/l2"), false, {200ms, 5s});
    ASSERT_TRUE(logs->wait_for(ws_reconnect_line(), 3000ms));
    auto before = logs->lines().size();
    stop.send(true);
    EXPECT_TRUE(task_ended(1s));
    EXPECT_EQ(logs->lines().size(), before);
}

TEST_F(WsRelay, ShutdownWhileLiveSendsClose) {
    start(server.url("/api/ws/l2"));
    auto session = live_session();
    ASSERT_TRUE(session);
    ASSERT_TRUE(eventually([&] { return channels.connected->load(); }, 15s));
    stop.send(true);
    EXPECT_TRUE(task_ended());
    EXPECT_FALSE(channels.connected->load());
    ASSERT_TRUE(session->wait_close(3s));
    // The Close the client sends carries no code or reason.
    EXPECT_EQ(session->close_payload(), "");
    EXPECT_TRUE(has_line(*logs, Level::Info, WS, "L2 WS task: shutdown signal for ABAT, closing"));
}

TEST_F(WsRelay, LostDepthReceiverEndsTheTask) {
    start(server.url("/api/ws/l2"));
    auto session = live_session();
    ASSERT_TRUE(session);
    ASSERT_TRUE(eventually([&] { return channels.connected->load(); }, 15s));
    // With the depth receiver gone, the next depth frame cannot be delivered, which closes the
    // connection and ends the task.
    channels.depth_rx.reset();
    session->send_binary(simkit::depth_frame(1, 0, 1, "bid", 10.0, 5, "ARCA"));
    EXPECT_TRUE(task_ended());
    ASSERT_TRUE(session->wait_close(3s));
    EXPECT_EQ(session->close_payload(), "");
    EXPECT_FALSE(channels.connected->load());
    EXPECT_TRUE(has_line(*logs, Level::Debug, WS, "Receiver dropped, closing WS"));
    // The task has ended rather than waiting to reconnect: nothing is left to connect again.
    EXPECT_EQ(server.session_count(), 1u);
}

TEST_F(WsRelay, LostLuldReceiverKeepsTheConnection) {
    start(server.url("/api/ws/l2"));
    auto session = live_session();
    ASSERT_TRUE(session);
    // Unlike the depth receiver, a lost LULD receiver is not fatal: the LULD frame is dropped and
    // the depth frame after it still arrives on the same session.
    channels.luld_rx.reset();
    session->send_binary(simkit::luld_frame(1, 11.0, 9.0));
    session->send_binary(simkit::depth_frame(2, 0, 0, "bid", 10.0, 5, "ARCA"));
    auto update = testing::recv_one(channels.depth_rx);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->size, 5);
    EXPECT_FALSE(session->gone());
}

}  // namespace
}  // namespace tarnwick
