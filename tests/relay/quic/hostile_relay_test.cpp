// The QUIC relay client against relays that misbehave: floods of tiny datagrams while the
// consumer is stuck or a stream frame is pending, and a stream frame that never completes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/timed_recv.hpp"
#include "relay/quic_client.hpp"
#include "relay/support.hpp"
#include "simkit/fake_quic_relay.hpp"
#include "simkit/test_ca.hpp"
#include "support/eventually.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using simkit::FakeQuicRelay;
using simkit::FakeRelayOptions;
using simkit::RelayFrame;
using Clock = std::chrono::steady_clock;

std::size_t open_sockets() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target.string().starts_with("socket:")) ++n;
    }
    return n;
}

RelayFrame datagram(quic::Bytes b) {
    return {RelayFrame::Kind::Datagram, std::move(b)};
}

class HostileQuicRelay : public ::testing::Test {
  protected:
    void start(const FakeQuicRelay& relay) { run_ = testing::start_quic_run(relay.url()); }
    void stop() { testing::stop(run_); }
    bool task_ended(std::chrono::milliseconds timeout) {
        return testing::task_ended(run_, timeout);
    }

    // Empty and 1-byte datagrams, `count` of each: none of them decodes.
    static void add_tiny_flood(std::vector<RelayFrame>& frames, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            frames.push_back(datagram({}));
            frames.push_back(datagram({0x01}));
        }
    }
    // Until the client has acknowledged, or the relay has given up on, `total` datagrams.
    static bool wait_delivered(const FakeQuicRelay& relay, std::size_t total) {
        return eventually(
            [&] {
                const auto c = relay.datagram_counts(0);
                return c.acked + c.lost >= total;
            },
            60s);
    }
    // Drains the depth channel until a marker update (with `marker_seq`), sent until it
    // gets through, shows that the backlog is gone. Returns the other updates seen; none
    // without the marker.
    std::optional<std::size_t> drain_until_marker(FakeQuicRelay& relay,
                                                  std::uint64_t marker_seq = 900'000) {
        std::size_t depth_seen = 0;
        const auto deadline = Clock::now() + 60s;
        auto next_marker = Clock::now();
        while (Clock::now() < deadline) {
            if (Clock::now() >= next_marker) {
                relay.send(0, {datagram(simkit::depth_frame(marker_seq, 77, "ask", 11.0, 1))});
                next_marker = Clock::now() + 200ms;
            }
            auto r = block_on(recv_for(run_.channels.depth_rx, 20ms));
            if (r.status != RecvStatus::Item) continue;
            if (r.item->position == 77) return depth_seen;
            ++depth_seen;
        }
        return std::nullopt;
    }

    simkit::TrustSharedTestCa trust_ca_;
    log::ScopedLogCapture logs;
    Runtime runtime{3};
    testing::RelayRun run_;
};

TEST_F(HostileQuicRelay, StalledStreamFrameHoldsDatagramsAndShutdownReleasesAll) {
    FakeQuicRelay relay;
    const std::size_t sockets_before = open_sockets();
    start(relay);
    ASSERT_TRUE(logs->wait_for("authenticated and subscribed", 10s));
    // Length 100, then 10 bytes of it; the stream stays open and nothing more comes.
    quic::Bytes partial{0, 0, 0, 100};
    partial.resize(14, 0x90);
    // The client takes the stream first.
    ASSERT_TRUE(relay.send_stream_first(0, {RelayFrame::Kind::OpenStream, partial}, 10s));
    relay.send(0, {datagram(simkit::depth_frame(1, 3, "bid", 10.5, 100))});
    // The frame is still being read, so the datagram waits behind it.
    auto update = block_on(recv_for(run_.channels.depth_rx, 300ms));
    EXPECT_EQ(update.status, RecvStatus::Timeout) << "a datagram overtook the stream frame";

    stop();
    ASSERT_TRUE(relay.wait_closed(0, 10s)) << "the connection was never closed";
    const auto reason = relay.close_reason(0);
    EXPECT_EQ(reason->source, quic::CloseReason::Source::Peer);
    EXPECT_TRUE(reason->application);
    EXPECT_EQ(reason->code, 0u);
    EXPECT_EQ(reason->reason, "shutdown");
    EXPECT_TRUE(logs->contains("L2 QUIC: shutdown signal for ABAT"));
    EXPECT_TRUE(task_ended(10s));
    EXPECT_TRUE(eventually([&] { return open_sockets() <= sockets_before; }, 10s))
        << "the client's UDP socket is still open";
}

TEST_F(HostileQuicRelay, FloodOfEmptyAndOneByteDatagramsIsBoundedWhileDepthIsStuck) {
    FakeRelayOptions options;
    options.transport.allow_empty_datagrams = true;
    FakeQuicRelay relay(options);
    start(relay);
    ASSERT_TRUE(logs->wait_for("authenticated and subscribed", 10s));
    // More depth updates than the depth channel holds: nobody drains it, so the receive
    // loop stops in dispatch and the flood can only pile up in the QUIC layer.
    constexpr std::size_t kDepth = 1100;
    constexpr std::size_t kFlood = 75'000;  // of each size
    std::vector<RelayFrame> frames;
    frames.reserve(kDepth + 2 * kFlood);
    for (std::size_t i = 0; i < kDepth; ++i)
        frames.push_back(datagram(simkit::depth_frame(i + 1, 1, "bid", 10.0, 1)));
    add_tiny_flood(frames, kFlood);
    const std::size_t total = frames.size();
    relay.send(0, std::move(frames));
    ASSERT_TRUE(wait_delivered(relay, total)) << "the flood did not reach the client";

    // Now drain; every tiny datagram the client kept shows as one decode failure. The
    // flood made the queue give up its oldest: depth updates the client had not taken yet
    // when it stopped in dispatch may be gone, and the marker right after the last one
    // reports exactly those.
    const auto depth_seen = drain_until_marker(relay, kDepth + 1);
    ASSERT_TRUE(depth_seen);
    EXPECT_GE(*depth_seen, 1000u) << "the updates the client had taken were lost";
    if (*depth_seen == kDepth) {
        EXPECT_FALSE(logs->contains("seq gap"));
    } else {
        EXPECT_EQ(logs->count("seq gap"), 1u);
        EXPECT_TRUE(
            logs->contains(fmt::format("L2 QUIC seq gap: {} messages missed (last={}, got={})",
                                       kDepth - *depth_seen, *depth_seen, kDepth + 1)))
            << "a lost depth update went unreported";
    }
    // At most one full queue waiting in the QUIC layer plus one drained batch in hand.
    const auto bound = 2 * quic::TransportSettings{}.datagram_queue_count;
    EXPECT_LE(logs->count("Failed to decode QUIC datagram"), bound);
    stop();
    EXPECT_TRUE(task_ended(10s));
}

TEST_F(HostileQuicRelay, FloodBehindAStalledStreamFrameIsBoundedByTheDatagramQueue) {
    FakeRelayOptions options;
    options.transport.allow_empty_datagrams = true;
    FakeQuicRelay relay(options);
    start(relay);
    ASSERT_TRUE(logs->wait_for("authenticated and subscribed", 10s));
    // The length prefix and 5 bytes of a frame; the rest follows only after the flood.
    const auto frame = simkit::split_stream_frame(simkit::depth_frame(1, 5, "ask", 11.0, 1));
    ASSERT_TRUE(relay.send_stream_first(0, frame.head, 10s));  // the client takes it first
    constexpr std::size_t kFlood = 75'000;                     // of each size
    std::vector<RelayFrame> frames;
    frames.reserve(2 * kFlood);
    add_tiny_flood(frames, kFlood);
    relay.send(0, std::move(frames));
    ASSERT_TRUE(wait_delivered(relay, 2 * kFlood)) << "the flood did not reach the client";

    relay.send(0, {frame.rest});
    auto update = block_on(recv_for(run_.channels.depth_rx, 10s));
    ASSERT_EQ(update.status, RecvStatus::Item);
    EXPECT_EQ(update.item->position, 5);
    const auto depth_seen = drain_until_marker(relay);
    ASSERT_TRUE(depth_seen);
    EXPECT_EQ(*depth_seen, 0u);
    // Nothing was drained while the frame was pending: what the client kept of the flood
    // is at most one full queue, the rest was dropped.
    EXPECT_LE(logs->count("Failed to decode QUIC datagram"),
              quic::TransportSettings{}.datagram_queue_count);
    stop();
    EXPECT_TRUE(task_ended(10s));
}

}  // namespace
}  // namespace tarnwick
