/*
 * Runs the LULD band feed against a fake WebSocket server and watches it from outside. The show
 * flag gates whether the task connects, and the active flag tells when it is connected. Bands
 * arrive on a bounded channel, and log lines are captured. A test either spawns luld_feed_task
 * through start() with short timings and the fixture's stop signal, or calls spawn_luld_feed with
 * its own signal and the program's timings. The cases cover the gate, subscription and key
 * handling, which texts become bands, ping answers, reconnects, each shutdown point, back-pressure
 * and a dropped receiver.
 */
#include "relay/luld.hpp"

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "feed/channels.hpp"
#include "relay/support.hpp"
#include "simkit/fake_ws_server.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using simkit::FakeWsServer;
using simkit::FakeWsSession;
using log::Level;
using testing::has_line;
using testing::lines_of;

// The log target that every line from the feed carries.
constexpr const char* LULD = "tarnwick::luld";
// The text the client sends first on each session; without pings it is the only one.
const std::string SUBSCRIBE = R"({"action":"subscribe","symbol":"ABAT"})";
const std::string PONG = R"({"action":"pong"})";
// The reconnect line at the fixture's delay, and at the program's own.
const std::string RECONNECT = testing::luld_reconnect_line(testing::kShortReconnectText);
const std::string SHIPPED_RECONNECT = testing::luld_reconnect_line();

class LuldFeed : public ::testing::Test {
  protected:
    // Spawns the task on the fixture's stop signal, with 50 ms as the first timing and the short
    // reconnect delay, and keeps the band receiver in bands. Setting started makes TearDown wait
    // for the task to end.
    void start(const std::string& url,
               LuldTimings timings = {50ms, testing::kShortReconnectDelay}) {
        auto [tx, rx] = make_channel<LuldBand>(LULD_CHANNEL_CAPACITY);
        bands = std::move(rx);
        spawn(luld_feed_task(url, url, "ABAT", active, show, std::move(tx), stop.subscribe(),
                             timings));
        started = true;
    }
    bool task_ended(std::chrono::milliseconds timeout = 15s) {
        return testing::task_ended(bands, timeout);
    }
    // The task clears `active` before every gate step: set, it is cleared again once the
    // task has come round to the gate.
    bool next_gate_step() {
        active->store(true);
        return eventually([&] { return !active->load(); }, 15s);
    }
    // Returns the session accepted as number `index` after waiting for its first text, the
    // subscription, so later sends follow the subscribe. Returns null if no such session was
    // accepted within 15 s.
    std::shared_ptr<FakeWsSession> live_session(std::size_t index = 0) {
        auto session = server.wait_session(index, 15s);
        if (session) session->wait_texts(1, 15s);
        return session;
    }
    // Tests that spawn with their own signal leave started false and end the task themselves.
    void TearDown() override {
        stop.send(true);
        // Drained so that a task waiting on a full channel can see the signal.
        if (started && bands) {
            EXPECT_TRUE(task_ended());
        }
    }

    log::ScopedLogCapture logs;
    Runtime runtime{2};
    FakeWsServer server;
    // Only the sending end is kept; start() subscribes the task to it.
    ShutdownSender stop = make_shutdown_signal().first;
    // Set by the task once it is connected and cleared before each gate step. Tests read it to
    // tell where the task is.
    std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(false);
    // Starts true so a task started by the fixture connects at once; tests store false to hold it
    // at the gate.
    std::shared_ptr<std::atomic<bool>> show = std::make_shared<std::atomic<bool>>(true);
    Receiver<LuldBand> bands;
    bool started = false;
};

TEST_F(LuldFeed, GatedUntilTheLineIsShown) {
    // Set before the spawn so that its clearing proves the task reached the gate.
    show->store(false);
    active->store(true);
    auto [tx, rx] = make_shutdown_signal();
    bands = spawn_luld_feed(server.url("/api/ws/luld"), "ABAT", active, show, "k1", std::move(rx));
    ASSERT_TRUE(eventually([&] { return !active->load(); }, 15s));
    // A second gate step with show still false and no accept shows that the gate loops without
    // connecting.
    ASSERT_TRUE(next_gate_step()) << "the gate must go round again";
    EXPECT_EQ(server.accept_count(), 0u);
    show->store(true);
    auto opened_from = std::chrono::steady_clock::now();
    auto session = live_session();
    ASSERT_TRUE(session);
    EXPECT_LE(std::chrono::steady_clock::now() - opened_from, 1500ms);
    EXPECT_EQ(session->texts(), std::vector<std::string>{SUBSCRIBE});
    // The API key given to spawn_luld_feed is added to the request as the api_key query parameter.
    EXPECT_EQ(session->target(), "/api/ws/luld?api_key=k1");
    ASSERT_TRUE(eventually([&] { return active->load(); }, 15s));
    // The flag is set just before the line is written.
    EXPECT_TRUE(eventually(
        [&] { return has_line(*logs, Level::Info, LULD, "LULD WS connected, subscribed to ABAT"); },
        15s));
    // The test's own signal ends the task; the session then receives a close frame and active is
    // cleared.
    tx.send(true);
    EXPECT_TRUE(task_ended());
    EXPECT_TRUE(session->wait_close(3s));
    EXPECT_FALSE(active->load());
}

TEST_F(LuldFeed, SwitchedOffWhileLiveClosesWithoutReconnectLine) {
    start(server.url("/api/ws/luld"));
    auto first = live_session(0);
    ASSERT_TRUE(first);
    ASSERT_TRUE(eventually([&] { return active->load(); }, 15s));
    // Turning show off while connected makes the client close with an empty payload and go back to
    // the gate.
    show->store(false);
    ASSERT_TRUE(first->wait_close(1s));
    EXPECT_EQ(first->close_payload(), "");
    ASSERT_TRUE(eventually([&] { return !active->load(); }, 15s));
    // Back at the gate, past the point where a reconnect line would have been logged.
    ASSERT_TRUE(next_gate_step());
    // No disconnect line and still one session: switching off is not handled as a lost connection.
    EXPECT_EQ(logs->count("LULD WS disconnected"), 0u);
    EXPECT_EQ(server.session_count(), 1u);

    // Turning show back on opens a new session that subscribes again.
    show->store(true);
    auto second = live_session(1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->texts(), std::vector<std::string>{SUBSCRIBE});
    EXPECT_TRUE(eventually([&] { return active->load(); }, 15s));
}

TEST_F(LuldFeed, BandRules) {
    start(server.url("/api/ws/luld"));
    auto session = live_session();
    ASSERT_TRUE(session);
    struct Case {
        const char* text;
        std::optional<LuldBand> band;
    };
    // A limit is taken only when given as a number; a missing or non-numeric limit reads as 0, and
    // negative values pass. Null data gives a 0/0 band. No band comes without data, with a type
    // other than exactly Luld, or from text that is not JSON.
    const Case cases[] = {
        {R"({"type":"Luld","data":{"limit_up":105.25,"limit_down":95.5},"symbol":"ABAT"})",
         LuldBand{105.25, 95.5}},
        {R"({"type":"Luld","data":{"limit_up":101.5}})", LuldBand{101.5, 0.0}},
        {R"({"type":"Luld","data":null})", LuldBand{0.0, 0.0}},
        {R"({"type":"Luld"})", std::nullopt},
        {R"({"type":"Luld","data":{"limit_up":100,"limit_down":-3}})", LuldBand{100.0, -3.0}},
        {R"({"type":"Luld","data":{"limit_up":"101.5","limit_down":"x"}})", LuldBand{0.0, 0.0}},
        {R"({"type":"luld","data":{"limit_up":1}})", std::nullopt},
        {R"({"type":"Luld ","data":{"limit_up":1}})", std::nullopt},
        {R"({"type":7,"data":{"limit_up":1}})", std::nullopt},
        {"Luld", std::nullopt},
    };
    for (const auto& c : cases) session->send_text(c.text);
    // A binary frame produces no band either.
    session->send_binary("\x01\x02");
    session->send_text(R"({"type":"Luld","data":{"limit_up":1,"limit_down":2}})");  // the end
    // Bands come in order, so each expected band must match the next one received. The final {1,
    // 2} band shows every ignored case was passed over.
    for (const auto& c : cases) {
        if (!c.band) continue;
        auto band = testing::recv_one(bands);
        ASSERT_TRUE(band) << c.text;
        EXPECT_EQ(*band, *c.band) << c.text;
    }
    auto last = testing::recv_one(bands);
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, (LuldBand{1.0, 2.0}));
    // Bad input does not close the session, and nothing about it is logged at Debug.
    EXPECT_FALSE(session->gone());
    EXPECT_TRUE(logs->lines().size() > 0);
    EXPECT_TRUE(lines_of(*logs, Level::Debug, LULD).empty());
}

TEST_F(LuldFeed, PingTextAndPingMessageAreAnswered) {
    start(server.url("/api/ws/luld"));
    auto session = live_session();
    ASSERT_TRUE(session);
    // A ping frame gets a pong frame echoing its payload. A text message of type Ping gets the
    // pong action text.
    session->send_ping("luld-ping");
    session->send_text(R"({"type":"Ping","n":1})");
    ASSERT_TRUE(session->wait_texts(2, 3s));
    EXPECT_EQ(session->texts(), (std::vector<std::string>{SUBSCRIBE, PONG}));
    ASSERT_TRUE(session->wait_pongs(1, 3s));
    EXPECT_EQ(session->pongs(), std::vector<std::string>{"luld-ping"});
}

TEST_F(LuldFeed, LostConnectionReconnects) {
    start(server.url("/api/ws/luld"));
    auto first = live_session(0);
    ASSERT_TRUE(first);
    ASSERT_TRUE(eventually([&] { return active->load(); }, 15s));
    // A clean close from the server leads to the reconnect line at the short delay and logs no
    // Error line.
    first->send_close();
    ASSERT_TRUE(eventually([&] { return !active->load(); }, 15s));
    ASSERT_TRUE(logs->wait_for(RECONNECT, 3000ms));
    auto lost_at = std::chrono::steady_clock::now();
    auto second = live_session(1);
    ASSERT_TRUE(second);
    // Measured from when the line was seen, a little after the wait began.
    EXPECT_GE(std::chrono::steady_clock::now() - lost_at, testing::kShortReconnectDelay - 50ms);
    EXPECT_TRUE(lines_of(*logs, Level::Error, LULD).empty());

    // An abrupt drop instead logs one Error line, and the feed still reconnects.
    second->drop();
    ASSERT_TRUE(eventually([&] { return lines_of(*logs, Level::Error, LULD).size() == 1; }, 15s));
    EXPECT_TRUE(lines_of(*logs, Level::Error, LULD)[0].starts_with("LULD WS error: "));
    EXPECT_TRUE(live_session(2));
}

TEST_F(LuldFeed, FailedAttemptLogsWarnThenReconnectLine) {
    server.set_refuse(true);
    // Here the key is part of the url given to the task, so the warning shows the url as it
    // stands.
    std::string url = server.url("/api/ws/luld?x=1&api_key=secret");
    start(url);
    ASSERT_TRUE(logs->wait_for(RECONNECT, 3000ms));
    auto lines = logs->lines();
    ASSERT_GE(lines.size(), 2u);
    // The first two captured lines are the failure warning and then the reconnect line. No
    // connection was made, so active stays false.
    EXPECT_EQ(lines[0].level, Level::Warn);
    EXPECT_TRUE(lines[0].message.starts_with("LULD WS connect failed (" + url + "): "));
    EXPECT_EQ(lines[1].message, RECONNECT);
    EXPECT_FALSE(active->load());
}

// The LULD feed shares the client: a 101 naming what was never offered fails the attempt
// and is retried; a plain 101 then connects.
TEST_F(LuldFeed, HandshakeNamingWhatWasNotOfferedIsRetried) {
    const std::string url = server.url("/api/ws/luld");
    // An extension in the 101 that the client never offered fails the attempt.
    server.set_handshake_fields({{"Sec-WebSocket-Extensions", "x-unknown; level=9"}});
    start(url);
    ASSERT_TRUE(testing::line_then(
        *logs, Level::Warn, LULD,
        "LULD WS connect failed (" + url + "): " + testing::UNOFFERED_EXTENSION, RECONNECT));
    const std::size_t accepts = server.accept_count();
    // A further accept shows the failed attempt was retried, before the fields switch to an
    // unoffered subprotocol.
    EXPECT_TRUE(eventually([&] { return server.accept_count() > accepts; }, 15s));
    server.set_handshake_fields({{"Sec-WebSocket-Protocol", "luld.v2"}});
    EXPECT_TRUE(testing::line_then(
        *logs, Level::Warn, LULD,
        "LULD WS connect failed (" + url + "): " + testing::UNOFFERED_SUBPROTOCOL, RECONNECT));
    EXPECT_FALSE(active->load());

    // With no extra fields, the plain 101 connects and the client subscribes.
    server.set_handshake_fields({});
    ASSERT_TRUE(logs->wait_for("LULD WS connected, subscribed to ABAT", 3000ms));
    EXPECT_TRUE(eventually([&] { return active->load(); }, 15s));
}

TEST_F(LuldFeed, ConnectFailedLineHidesTheKey) {
    server.set_refuse(true);
    auto [tx, rx] = make_shutdown_signal();
    // The key goes in as its own argument, and the url here has no api_key.
    bands = spawn_luld_feed(server.url("/api/ws/luld?x=1"), "ABAT", active, show, "s3cr&et",
                            std::move(rx));
    // spawn_luld_feed uses the program's timings, so the reconnect line names the shipped delay.
    ASSERT_TRUE(logs->wait_for(SHIPPED_RECONNECT, 3000ms));
    auto warns = lines_of(*logs, Level::Warn, LULD);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_TRUE(
        warns[0].starts_with("LULD WS connect failed (" + server.url("/api/ws/luld?x=1") + "): "))
        << warns[0];
    // Searching for s3cr also catches the key with its & encoded, since any such form still begins
    // with those four characters.
    for (const auto& line : logs->lines()) EXPECT_EQ(line.message.find("s3cr"), std::string::npos);
    tx.send(true);
    EXPECT_TRUE(task_ended());
}

TEST_F(LuldFeed, ShutdownEndsEveryWait) {
    // Gate wait.
    show->store(false);
    active->store(true);
    // With both timings at 5 s, an end within 1 s shows that the signal cuts the gate wait short;
    // nothing is logged.
    start(server.url("/api/ws/luld"), {5s, 5s});
    // Cleared just before the gate wait begins.
    ASSERT_TRUE(eventually([&] { return !active->load(); }, 15s));
    stop.send(true);
    EXPECT_TRUE(task_ended(1s));
    EXPECT_TRUE(logs->lines().empty());
}

TEST_F(LuldFeed, ShutdownDuringReadWaitSendsClose) {
    // The read wait is also ended by the signal. The client sends a close and logs no disconnect
    // line.
    start(server.url("/api/ws/luld"), {5s, 5s});
    auto session = live_session();
    ASSERT_TRUE(session);
    ASSERT_TRUE(eventually([&] { return active->load(); }, 15s));
    stop.send(true);
    EXPECT_TRUE(task_ended(1s));
    EXPECT_TRUE(session->wait_close(3s));
    EXPECT_FALSE(active->load());
    EXPECT_EQ(logs->count("LULD WS disconnected"), 0u);
}

TEST_F(LuldFeed, ShutdownDuringReconnectWait) {
    server.set_refuse(true);
    // The 5 s reconnect delay matches the one the shipped line names. Ending within 1 s shows the
    // wait was cut, and no line is added after the signal.
    start(server.url("/api/ws/luld"), {50ms, 5s});
    ASSERT_TRUE(logs->wait_for(SHIPPED_RECONNECT, 3000ms));
    auto before = logs->lines().size();
    stop.send(true);
    EXPECT_TRUE(task_ended(1s));
    EXPECT_EQ(logs->lines().size(), before);
}

TEST_F(LuldFeed, FullChannelStopsReading) {
    start(server.url("/api/ws/luld"));
    auto session = live_session();
    ASSERT_TRUE(session);
    // Sixty bands are more than the channel holds, so the task blocks on a send and stops reading
    // the socket.
    constexpr int total = 60;
    for (int i = 0; i < total; ++i)
        session->send_text(R"({"type":"Luld","data":{"limit_up":)" + std::to_string(i) + "}}");
    session->send_text(R"({"type":"Ping"})");
    // The pong waits behind the 51st band: it must not come while nobody takes them.
    EXPECT_FALSE(session->wait_texts(2, 300ms));
    // Only the subscription text has been sent so far.
    EXPECT_EQ(session->texts().size(), 1u);
    // Taking every band frees the task, which then reads the Ping and answers it.
    for (int i = 0; i < total; ++i) {
        auto band = testing::recv_one(bands);
        ASSERT_TRUE(band);
        EXPECT_EQ(band->limit_up, i);
    }
    ASSERT_TRUE(session->wait_texts(2, 3s));
    EXPECT_EQ(session->texts()[1], PONG);
}

TEST_F(LuldFeed, LostReceiverEndsWithoutClose) {
    start(server.url("/api/ws/luld"));
    auto session = live_session();
    ASSERT_TRUE(session);
    ASSERT_TRUE(eventually([&] { return active->load(); }, 15s));
    // Moving bands out and resetting it drops the only receiver, so the next band's send fails.
    auto probe = std::move(bands);  // kept to watch the channel end
    probe.reset();
    session->send_text(R"({"type":"Luld","data":{"limit_up":1}})");
    // The task logs the loss at Debug and drops the connection without a close frame, leaving
    // active set.
    ASSERT_TRUE(logs->wait_for("LULD receiver dropped", 3000ms));
    EXPECT_TRUE(session->wait_gone(3s));
    EXPECT_FALSE(session->close_received());
    EXPECT_TRUE(active->load());  // left as it was
    EXPECT_TRUE(has_line(*logs, Level::Debug, LULD, "LULD receiver dropped"));
}

}  // namespace
}  // namespace tarnwick
