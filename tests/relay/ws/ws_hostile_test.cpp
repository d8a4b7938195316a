// The relay client against relays that misbehave, and at full speed.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "feed/forwarders.hpp"
#include "feed/locked.hpp"
#include "feed/state.hpp"
#include "market/order_book.hpp"
#include "relay/support.hpp"
#include "relay/websocket.hpp"
#include "relay/ws_client.hpp"
#include "simkit/fake_ws_server.hpp"
#include "simkit/l2_frames.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using simkit::FakeWsServer;
using simkit::FakeWsSession;
using log::Level;
using testing::lines_of;

constexpr const char* WS = "tarnwick::ws_client";

class WsHostile : public ::testing::Test {
  protected:
    void start() {
        auto set = make_relay_channels();
        channels = std::move(set.channels);
        const std::string url = server.url("/api/ws/l2");
        spawn(ws_relay_task(url, url, "ABAT", false, channels.connected, std::move(set.senders),
                            stop.subscribe(), WsRelayTimings{60s, testing::kShortReconnectDelay}));
        started = true;
    }
    void TearDown() override {
        stop.send(true);
        if (started) {
            EXPECT_TRUE(testing::task_ended(channels.status_rx, 10s));
        }
    }

    bool started = false;
    log::ScopedLogCapture logs;
    Runtime runtime{2};
    FakeWsServer server;
    ShutdownSender stop = make_shutdown_signal().first;
    RelayChannels channels;
};

// Frames a client must refuse: the client library answers with a Close of its own and
// then waits for the relay, which here never answers nor closes. The wait is bounded;
// the connection is then left with the error and the usual reconnect.
TEST_F(WsHostile, SilentRelayAfterOurCloseIsLeftAndRetried) {
    struct Case {
        const char* name;
        std::string frame;
    };
    const std::vector<Case> cases = {
        {"masked frame", std::string("\x82\x81\x01\x02\x03\x04\x79", 7)},
        {"frame too large", std::string("\x82\x7f\x00\x00\x00\x00\x40\x00\x00\x00", 10)},
    };
    server.set_silent(true);
    start();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto session = server.wait_session(i, 10s);
        ASSERT_TRUE(session);
        ASSERT_TRUE(eventually([&] { return channels.connected->load(); }, 10s));
        session->send_raw(cases[i].frame);
        ASSERT_TRUE(
            eventually([&] { return lines_of(*logs, Level::Error, WS).size() == i + 1; }, 20s));
        EXPECT_TRUE(lines_of(*logs, Level::Error, WS)[i].starts_with("L2 WS error: "));
        EXPECT_TRUE(eventually([&] { return !channels.connected->load(); }, 15s));
        const std::string reconnect =
            testing::ws_reconnect_line("ABAT", testing::kShortReconnectText);
        EXPECT_TRUE(eventually([&] { return logs->count(reconnect) == i + 1; }, 15s));
    }
    EXPECT_TRUE(server.wait_session(cases.size(), 10s));  // and it connects again
}

// A 64-bit length near 2^64 (or with only its top bit set) is a frame too large like any
// other: the client answers with a Close 1009, logs the error and connects again.
TEST_F(WsHostile, HugeLengthIsClosedWith1009AndRetried) {
    const std::vector<std::string> headers = {
        std::string("\x82\x7f\xff\xff\xff\xff\xff\xff\xff\xf6", 10),  // 2^64 - 10
        std::string("\x82\x7f\xff\xff\xff\xff\xff\xff\xff\xff", 10),  // 2^64 - 1
        std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10),  // 2^63
    };
    start();
    for (std::size_t i = 0; i < headers.size(); ++i) {
        SCOPED_TRACE(i);
        auto session = server.wait_session(i, 10s);
        ASSERT_TRUE(session);
        ASSERT_TRUE(session->wait_texts(1, 10s));
        session->send_binary("before");
        session->send_raw(headers[i]);
        ASSERT_TRUE(session->wait_close(10s));
        EXPECT_TRUE(session->close_payload().starts_with("1009")) << session->close_payload();
        ASSERT_TRUE(
            eventually([&] { return lines_of(*logs, Level::Error, WS).size() == i + 1; }, 10s));
        EXPECT_TRUE(lines_of(*logs, Level::Error, WS)[i].starts_with("L2 WS error: "));
    }
    EXPECT_TRUE(server.wait_session(headers.size(), 10s));
}

// While the depth channel is full nothing is read any more: what a relay can push into
// the client stays bounded, whatever the size of its messages.
TEST_F(WsHostile, WaitingDispatchStopsReadingLargeMessages) {
    start();
    auto session = server.wait_session(0, 10s);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->wait_texts(1, 10s));
    // More depth updates than the channel holds, and nobody takes them.
    std::vector<std::string> frames;
    for (std::size_t i = 0; i < DEPTH_CHANNEL_CAPACITY + 100; ++i)
        frames.push_back(simkit::depth_frame(i + 1, 0, 1, "bid", 10.0, 5, "ARCA"));
    session->send_binaries(std::move(frames));
    constexpr std::size_t kMiB = 1024 * 1024;
    session->flood(std::string(kMiB, 'x'), 128 * kMiB);
    // Written until the client stops taking: the signal is the fixture's byte count
    // standing still for five looks in a row.
    std::size_t last = 0;
    for (int quiet = 0, i = 0; quiet < 5 && i < 300; ++i) {
        std::this_thread::sleep_for(100ms);
        const std::size_t now = session->bytes_written();
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
    // The client's read-ahead plus what the two kernels buffer; far below the flood.
    EXPECT_LT(last, WS_READ_AHEAD_BYTES + 32 * kMiB);
    EXPECT_GT(last, 0u);
    // Taking the depth items lets the client read on.
    std::vector<DepthUpdate> taken;
    while (channels.depth_rx.try_recv_batch(taken, 4096) > 0) {
    }
    EXPECT_TRUE(eventually([&] { return session->bytes_written() > last; }, 10s));
}

// Every depth update and trade the relay streams back to back reaches the feed values
// through the client and the forwarders, in order.
TEST_F(WsHostile, FullSpeedStreamLosesNothing) {
    start();
    auto session = server.wait_session(0, 10s);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->wait_texts(1, 10s));
    auto book = make_shared_locked<OrderBook>("ABAT");
    auto prices = make_shared_locked<std::deque<double>>();
    auto tape = make_shared_locked<std::deque<TradePrint>>();
    spawn(forward_depth_updates(std::move(channels.depth_rx), book));
    spawn(forward_trades(std::move(channels.trade_rx), prices, tape));

    constexpr int kDepth = 20000, kTrades = 2000;
    std::vector<std::string> frames;
    std::uint64_t seq = 0;
    for (int i = 0; i < kDepth; ++i) {
        frames.push_back(simkit::depth_frame(++seq, i % 20, i % 3 == 2 ? 2 : 1,
                                               i % 2 ? "bid" : "ask", 100.0 + i % 20, 100, "ARCA"));
        if (i % 10 == 0)
            frames.push_back(simkit::trade_frame(++seq, "10:00:00", i / 10, 1, "NSDQ"));
    }
    session->send_binaries(std::move(frames));

    const auto depth_count = [&] {
        std::lock_guard lock(book->mutex);
        return book->value.update_count;
    };
    const auto last_price = [&] {
        std::lock_guard lock(prices->mutex);
        return prices->value.empty() ? -1.0 : prices->value.back();
    };
    EXPECT_TRUE(eventually([&] { return depth_count() == kDepth; }, 60s)) << depth_count();
    EXPECT_TRUE(eventually([&] { return last_price() == kTrades - 1.0; }, 60s)) << last_price();
    {
        std::lock_guard lock(tape->mutex);
        ASSERT_EQ(tape->value.size(), TRADE_TAPE_CAPACITY);
        for (std::size_t k = 0; k < tape->value.size(); ++k)
            EXPECT_EQ(tape->value[k].price, kTrades - 200.0 + k);
    }
    EXPECT_TRUE(lines_of(*logs, Level::Warn, WS).empty());  // no sequence gap
}

}  // namespace
}  // namespace tarnwick
