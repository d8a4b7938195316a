// Depth datagrams that arrive while a Snapshot on a stream is still being read wait in the
// QUIC layer's bounded queue. Whatever fits comes after the Snapshot in the relay's order;
// past the queue the oldest go, so the book still ends on the relay's latest state, and the
// hole is reported by the seq-gap check at the first datagram after it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/timed_recv.hpp"
#include "market/order_book.hpp"
#include "relay/quic_client.hpp"
#include "relay/support.hpp"
#include "simkit/fake_quic_relay.hpp"
#include "simkit/frame_encoder.hpp"
#include "simkit/test_ca.hpp"
#include "support/eventually.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using simkit::FakeQuicRelay;
using simkit::RelayFrame;

constexpr std::int32_t kSnapshotRows = 1500;  // per side
constexpr std::int32_t kLevels = 10;          // per side, touched by the datagrams
constexpr std::uint64_t kSnapshotSeq = 1;

// A Snapshot of every row at size 1: the stale sizes the datagrams then replace.
quic::Bytes snapshot_frame(std::uint64_t seq) {
    Snapshot s;
    s.symbol = "ABAT";
    for (std::int32_t p = 0; p < kSnapshotRows; ++p) {
        s.bids.push_back({p, "bid", 10.0 - 0.01 * p, 1, "NSDQ"});
        s.asks.push_back({p, "ask", 10.01 + 0.01 * p, 1, "NSDQ"});
    }
    return simkit::encode_frame(seq, L2Message(std::move(s)));
}

// The Depth datagram with sequence number `seq`: the ten levels of each side in turn, each
// with its own seq as its size, so an update names the frame it came from.
struct Level {
    BookSide side;
    std::int32_t position;
};
Level level_of(std::uint64_t seq) {
    const auto i = static_cast<std::int32_t>((seq - kSnapshotSeq - 1) % (2 * kLevels));
    return {i < kLevels ? BookSide::Bid : BookSide::Ask, i % kLevels};
}
RelayFrame depth_datagram(std::uint64_t seq) {
    const Level l = level_of(seq);
    const bool bid = l.side == BookSide::Bid;
    return {RelayFrame::Kind::Datagram,
            simkit::depth_frame(seq, l.position, bid ? "bid" : "ask",
                              bid ? 10.0 - 0.01 * l.position : 10.01 + 0.01 * l.position,
                              static_cast<std::int64_t>(seq), "NSDQ", 1)};
}

class QuicDatagramBacklog : public ::testing::Test {
  protected:
    void start(const FakeQuicRelay& relay) {
        run_ = testing::start_quic_run(relay.url());
        ASSERT_TRUE(logs->wait_for("authenticated and subscribed", 10s));
    }
    void stop() {
        testing::stop(run_);
        EXPECT_TRUE(testing::task_ended(run_, 10s));
    }
    std::optional<DepthUpdate> next_depth() {
        if (auto u = run_.channels.depth_rx.try_recv()) return u;
        return block_on(recv_for(run_.channels.depth_rx, 10s)).item;
    }

    // The Snapshot's rows, every one an insert of a stale size, bids then asks.
    void expect_snapshot(OrderBook& book) {
        for (std::int32_t i = 0; i < 2 * kSnapshotRows; ++i) {
            auto u = next_depth();
            ASSERT_TRUE(u) << "snapshot row " << i;
            ASSERT_EQ(u->operation, DepthOperation::Insert);
            ASSERT_EQ(u->side, i < kSnapshotRows ? BookSide::Bid : BookSide::Ask);
            ASSERT_EQ(u->position, i % kSnapshotRows);
            ASSERT_EQ(u->size, 1);
            book.apply_update(std::move(*u));
        }
    }

    // Datagram updates up to and including `last`: each the next seq after the one
    // before, from whichever came first. Returns that first seq.
    std::optional<std::uint64_t> expect_datagrams_up_to(std::uint64_t last, OrderBook& book,
                                                        bool& gap_logged_when_applied) {
        std::optional<std::uint64_t> first;
        std::uint64_t expected = 0;
        while (expected != last + 1) {
            auto u = next_depth();
            if (!u) {
                ADD_FAILURE() << "no update after seq " << expected - 1 << " of " << last;
                return std::nullopt;
            }
            const auto seq = static_cast<std::uint64_t>(u->size);
            if (!first) {
                first = seq;
                expected = seq;
                // The check runs before the frame's items go out: the line is there now.
                gap_logged_when_applied = logs->contains("L2 QUIC seq gap: ");
            }
            EXPECT_EQ(seq, expected) << "a datagram was lost or reordered after the hole";
            const Level l = level_of(seq);
            EXPECT_EQ(u->side, l.side);
            EXPECT_EQ(u->position, l.position);
            book.apply_update(std::move(*u));
            expected = seq + 1;
        }
        return first;
    }

    // Each of the ten levels per side holds the size the relay sent last.
    static void expect_final_levels(const OrderBook& book, std::uint64_t last) {
        for (std::uint64_t seq = last; seq + 2 * kLevels > last; --seq) {
            const Level l = level_of(seq);
            const auto& rows = l.side == BookSide::Bid ? book.bids : book.asks;
            ASSERT_TRUE(rows.contains(l.position));
            EXPECT_EQ(rows.at(l.position).size, static_cast<std::int64_t>(seq))
                << (l.side == BookSide::Bid ? "bid " : "ask ") << l.position
                << " keeps a stale size";
        }
        EXPECT_EQ(book.bids.size() + book.asks.size(), 2u * kSnapshotRows);
    }

    simkit::TrustSharedTestCa trust_ca_;
    log::ScopedLogCapture logs;
    Runtime runtime{3};
    testing::RelayRun run_;
};

struct BacklogCase {
    const char* name;
    std::uint64_t datagrams;  // sent while the Snapshot is pending
    bool past_the_queue;
};

class QuicDatagramBacklogSize : public QuicDatagramBacklog,
                                public ::testing::WithParamInterface<BacklogCase> {};

TEST_P(QuicDatagramBacklogSize, BookEndsOnTheLatestStateAndAHoleIsReported) {
    const auto& c = GetParam();
    FakeQuicRelay relay;
    start(relay);
    // Part of the Snapshot, then nothing more of it until every datagram has arrived.
    const auto snapshot = simkit::split_stream_frame(snapshot_frame(kSnapshotSeq), 60'000);
    ASSERT_TRUE(relay.send_stream_first(0, snapshot.head, 10s));  // the client takes it first
    std::vector<RelayFrame> frames;
    const std::uint64_t last = kSnapshotSeq + c.datagrams;
    for (std::uint64_t seq = kSnapshotSeq + 1; seq <= last; ++seq)
        frames.push_back(depth_datagram(seq));
    relay.send(0, std::move(frames));
    ASSERT_TRUE(eventually(
        [&] {
            const auto n = relay.datagram_counts(0);
            return n.acked + n.lost >= c.datagrams;
        },
        30s))
        << "the datagrams did not reach the client";
    ASSERT_EQ(relay.datagram_counts(0).lost, 0u) << "loss on loopback: the case proves nothing";
    EXPECT_FALSE(run_.channels.depth_rx.try_recv().has_value())
        << "a datagram overtook the Snapshot";
    relay.send(0, {snapshot.rest});

    OrderBook book("ABAT");
    ASSERT_NO_FATAL_FAILURE(expect_snapshot(book));
    bool gap_logged_when_applied = false;
    const auto first = expect_datagrams_up_to(last, book, gap_logged_when_applied);
    ASSERT_TRUE(first);
    expect_final_levels(book, last);
    if (c.past_the_queue) {
        ASSERT_GT(*first, kSnapshotSeq + 1) << "the oldest datagrams should have made room";
        EXPECT_TRUE(gap_logged_when_applied)
            << "the hole was not reported when the first datagram after it was applied";
        const std::string gap = fmt::format("L2 QUIC seq gap: {} messages missed (last={}, got={})",
                                            *first - kSnapshotSeq - 1, kSnapshotSeq, *first);
        EXPECT_EQ(logs->count("seq gap"), 1u);
        bool found = false;
        for (const auto& line : logs->lines()) {
            if (line.message != gap) continue;
            found = true;
            EXPECT_EQ(line.level, log::Level::Warn);
            EXPECT_EQ(line.target, "tarnwick::quic_client");
        }
        EXPECT_TRUE(found) << "no line " << gap;
    } else {
        EXPECT_EQ(*first, kSnapshotSeq + 1) << "every datagram fits the queue";
        EXPECT_FALSE(logs->contains("seq gap"));
    }
    stop();
}

// About 105 bytes a Depth frame: the queue's 1.25 MB holds some 11,900 of them.
INSTANTIATE_TEST_SUITE_P(Sizes, QuicDatagramBacklogSize,
                         ::testing::Values(BacklogCase{"within_the_queue", 3'000, false},
                                           BacklogCase{"past_the_queue", 20'000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Snapshots on streams and Depth datagrams in turns, the datagrams arriving while each
// Snapshot is still being read: every frame comes out, in the relay's order.
TEST_F(QuicDatagramBacklog, InterleavedSnapshotsAndDatagramsKeepTheRelayOrder) {
    FakeQuicRelay relay;
    start(relay);
    constexpr int kRounds = 3;
    constexpr std::uint64_t kPerRound = 200;
    OrderBook book("ABAT");
    std::uint64_t seq = kSnapshotSeq;
    for (int round = 0; round < kRounds; ++round) {
        const auto snapshot = simkit::split_stream_frame(snapshot_frame(seq), 30'000);
        // The client takes the stream first.
        ASSERT_TRUE(relay.send_stream_first(0, snapshot.head, 10s)) << "round " << round;
        std::vector<RelayFrame> frames;
        for (std::uint64_t i = 1; i <= kPerRound; ++i) frames.push_back(depth_datagram(seq + i));
        relay.send(0, std::move(frames));
        relay.send(0, {snapshot.rest});
        ASSERT_NO_FATAL_FAILURE(expect_snapshot(book)) << "round " << round;
        bool gap_logged = false;
        const auto first = expect_datagrams_up_to(seq + kPerRound, book, gap_logged);
        ASSERT_TRUE(first);
        EXPECT_EQ(*first, seq + 1) << "round " << round;
        expect_final_levels(book, seq + kPerRound);
        seq += kPerRound + 1;
    }
    EXPECT_FALSE(logs->contains("seq gap"));
    stop();
}

}  // namespace
}  // namespace tarnwick
