// Relays restarted again and again while they stream: the clients reconnect every time,
// the connected flag follows, and what each connection delivered reaches the book and the
// tape through the real forwarders.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "relay/quic_client.hpp"
#include "relay/ws_client.hpp"
#include "simkit/fake_ws_server.hpp"
#include "simkit/frame_encoder.hpp"
#include "simkit/test_ca.hpp"
#include "soak/feed_sink.hpp"
#include "soak/soak_relay.hpp"
#include "support/log_capture.hpp"

namespace tarnwick::soak {
namespace {

// Restarts a QUIC relay and a WebSocket relay ten times each under one running client, checking
// that it reconnects, that the connected flag follows, and that each connection's frames reach a
// FeedSink, eleven connections in all. frames() builds a connection's updates and trades with
// sequence numbers restarting at 1, and as_datagrams and as_strings adapt them to each relay's
// sending call. The QUIC test rebuilds SoakQuicRelay on its first port; the WebSocket test keeps
// one URL by going through a TcpForwarder whose upstream is switched to each new FakeWsServer. Per
// connection half the rows are awaited and half are still in flight when the relay goes.
constexpr int kRestarts = 10;
// Updates and trades per connection: the first half is waited for, the second half is
// still on its way when the relay goes.
constexpr int kPerConnection = 16;
// 8 of the 16 rows per connection.
constexpr int kWaitedFor = kPerConnection / 2;

// Frames [from, to) of connection c: an update and a trade for each j, seq from 1 up.
std::vector<quic::Bytes> frames(int c, int from, int to) {
    std::vector<quic::Bytes> out;
    for (int j = from; j < to; ++j) {
        // Update seq is 2j+1 and trade seq 2j+2: rows 0 to 7 give seq 1 to 16 and the second half
        // continues at 17 with no gap.
        const auto seq = static_cast<std::uint64_t>(2 * j + 1);
        out.push_back(simkit::encode_frame(
            seq, L2Message(Depth{"ABAT", row_position(c, j), 0, "bid", 10.0 + j, j + 1, "NSDQ"})));
        out.push_back(simkit::encode_frame(
            seq + 1, L2Message(Trade{"ABAT", std::to_string(c) + ":" + std::to_string(j),
                                     trade_price(c, j), 1, "IEX"})));
    }
    return out;
}

std::vector<simkit::RelayFrame> as_datagrams(std::vector<quic::Bytes> bytes) {
    std::vector<simkit::RelayFrame> out;
    // The vector is taken by value, so each buffer is moved, not copied.
    for (auto& b : bytes) out.push_back({simkit::RelayFrame::Kind::Datagram, std::move(b)});
    return out;
}

std::vector<std::string> as_strings(const std::vector<quic::Bytes>& bytes) {
    std::vector<std::string> out;
    // Copies each buffer byte for byte into a string for send_binaries.
    for (const auto& b : bytes) out.emplace_back(b.begin(), b.end());
    return out;
}

class RelayRestarts : public ::testing::Test {
  protected:
    simkit::TrustSharedTestCa trust_ca_;  // first, so it is undone last

    // Polls until the flag equals value; false after a reset means the client saw the old relay
    // go.
    bool connected_is(bool value, std::chrono::milliseconds timeout = 10s) {
        return eventually([&] { return channels_.connected->load() == value; }, timeout);
    }
    // Sets the signal and waits until the task has dropped its senders and both
    // forwarders have drained their channels.
    void stop_and_drain() {
        stop_.send(true);
        stop_.reset();
        // The status channel finishes only once the relay task has ended and dropped its senders.
        EXPECT_TRUE(eventually([&] { return channels_.status_rx.is_finished(); }, 10s))
            << "relay task did not end";
        EXPECT_TRUE(sink_.wait_forwarders_ended());
        EXPECT_FALSE(channels_.connected->load());
    }

    log::ScopedLogCapture logs_;
    Runtime runtime_{3};
    ShutdownSender stop_;
    RelayChannels channels_;
    FeedSink sink_;
};

TEST_F(RelayRestarts, QuicClientFollowsTenRestarts) {
    // Held in an optional so the relay can be destroyed and rebuilt in place; its first port is
    // kept for every restart so the client's URL stays valid.
    std::optional<SoakQuicRelay> relay;
    relay.emplace();
    const auto port = relay->port();
    auto [tx, rx] = make_shutdown_signal();
    stop_ = std::move(tx);
    channels_ = spawn_quic_relay_client(relay->url(), "ABAT", "soak-key", false, std::move(rx));
    sink_.start(std::move(channels_.depth_rx), std::move(channels_.trade_rx));

    for (int c = 0; c <= kRestarts; ++c) {
        if (c > 0) {
            // Destroying the relay closes its connection with "relay stopped"; the client must
            // report disconnected before the next instance exists.
            relay.reset();
            ASSERT_TRUE(connected_is(false)) << "restart " << c;
            SoakRelayOptions options;
            options.port = port;
            // Same port as before; the constructor retries the bind for up to 3 s while the old
            // socket is released.
            relay.emplace(options);
        }
        // Each new connection is session 0 of its own relay; two control lines must arrive before
        // any data is sent.
        ASSERT_TRUE(relay->wait_lines(0, 2, 10s)) << "no subscription after restart " << c;
        ASSERT_TRUE(connected_is(true)) << "restart " << c;
        // send blocks until the frames are written; then the first 8 rows must be delivered under
        // connection c.
        relay->send(0, as_datagrams(frames(c, 0, kWaitedFor)));
        ASSERT_TRUE(sink_.wait_delivered(c, kWaitedFor)) << "connection " << c;
        // post returns at once, so the second half races the coming reset; for the last connection
        // it is sent below with send and awaited.
        if (c < kRestarts) relay->post(0, as_datagrams(frames(c, kWaitedFor, kPerConnection)));
    }
    relay->send(0, as_datagrams(frames(kRestarts, kWaitedFor, kPerConnection)));
    ASSERT_TRUE(sink_.wait_delivered(kRestarts, kPerConnection));
    stop_and_drain();
    // The last relay must see its connection closed by the client's shutdown.
    ASSERT_TRUE(relay->wait_closed(0, 5s));
    EXPECT_EQ(relay->close_reason(0)->reason, "shutdown");

    // 11 connections of 16 rows each, with at least the first 8 awaited on each.
    sink_.expect_prefixes(kRestarts + 1, kPerConnection, kWaitedFor);
    EXPECT_EQ(logs_->count("L2 QUIC: authenticated and subscribed to ABAT"),
              static_cast<std::size_t>(kRestarts + 1));
    // At least one reconnect log per restart; more are allowed when an attempt finds the port not
    // yet bound.
    EXPECT_GE(logs_->count("reconnecting in 3s"), static_cast<std::size_t>(kRestarts));
    EXPECT_FALSE(logs_->contains("seq gap")) << "each connection starts its numbering afresh";
}

TEST_F(RelayRestarts, WebSocketClientFollowsTenRestarts) {
    // The forwarder's port stays fixed while the server behind it changes on each restart.
    TcpForwarder forwarder;
    std::optional<simkit::FakeWsServer> relay;
    relay.emplace();
    forwarder.set_upstream(relay->port());
    const std::string url = "ws://127.0.0.1:" + std::to_string(forwarder.port()) + "/api/ws/l2";
    auto set = make_relay_channels();
    channels_ = std::move(set.channels);
    auto [tx, rx] = make_shutdown_signal();
    stop_ = std::move(tx);
    // The product's 5 s reconnect wait, shortened as its tests may.
    spawn(ws_relay_task(url, url, "ABAT", false, channels_.connected, std::move(set.senders),
                        std::move(rx), WsRelayTimings{WS_READ_TIMEOUT, 100ms}));
    sink_.start(std::move(channels_.depth_rx), std::move(channels_.trade_rx));

    for (int c = 0; c <= kRestarts; ++c) {
        if (c > 0) {
            // Destroying the server ends the forwarded upstream connection, and the forwarder then
            // closes the client side too.
            relay.reset();
            ASSERT_TRUE(connected_is(false)) << "restart " << c;
            relay.emplace();
            // Only connections accepted after this call go to the new server.
            forwarder.set_upstream(relay->port());
        }
        // Session 0 of the new server; one text message must arrive from the client before data is
        // sent.
        auto session = relay->wait_session(0, 10s);
        ASSERT_TRUE(session) << "no connection after restart " << c;
        ASSERT_TRUE(session->wait_texts(1, 10s));
        ASSERT_TRUE(connected_is(true)) << "restart " << c;
        session->send_binaries(as_strings(frames(c, 0, kWaitedFor)));
        ASSERT_TRUE(sink_.wait_delivered(c, kWaitedFor)) << "connection " << c;
        // Unlike the QUIC test, the second half is sent on every connection; only on the last is
        // it awaited.
        session->send_binaries(as_strings(frames(c, kWaitedFor, kPerConnection)));
        if (c == kRestarts) {
            ASSERT_TRUE(sink_.wait_delivered(c, kPerConnection));
        }
    }
    // Fetched before the shutdown so the last session's Close can be checked after it.
    auto last = relay->wait_session(0, 1s);
    stop_and_drain();
    EXPECT_TRUE(last->wait_close(5s)) << "a Close message on shutdown";

    sink_.expect_prefixes(kRestarts + 1, kPerConnection, kWaitedFor);
    EXPECT_EQ(logs_->count("L2 WS connected, subscribed to ABAT"),
              static_cast<std::size_t>(kRestarts + 1));
    EXPECT_FALSE(logs_->contains("seq gap")) << "each connection starts its numbering afresh";
}

}  // namespace
}  // namespace tarnwick::soak
