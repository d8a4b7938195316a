/*
 * Checks how L2 messages become per-channel items. dispatch_l2_message appends each message's
 * items to a DispatchBatch, and flush_dispatch sends the batch through the relay channel senders
 * and reports whether the connection must end. The tests compare what each receiver drains against
 * message order, and check which dropped receivers end the connection. They also cover a flush
 * that parks on a full depth channel, and whether the single-message dispatch form agrees with a
 * batch. Each test first creates a Runtime, then runs the awaitables through block_on or co_spawn
 * on a worker strand.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "relay/dispatch.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A depth message at `position` and `price`. The first test shows it arriving on the depth channel
// as depth_item(position, price).
Depth depth(std::int32_t position, double price) {
    return Depth{"ABAT", position, 1, "bid", price, 100, "NSDQ"};
}

// The DepthUpdate that depth() becomes: market maker NSDQ, size 100, bid side, an Update
// operation.
DepthUpdate depth_item(std::int32_t position, double price) {
    return DepthUpdate{"NSDQ", price, 100, position, BookSide::Bid, DepthOperation::Update};
}

// A snapshot with `rows` bid rows and no asks. Row i has position i and price 1.0 + i, so
// snapshot(3) gives prices 1, 2 and 3.
Snapshot snapshot(int rows) {
    Snapshot s{"ABAT", {}, {}};
    for (int i = 0; i < rows; ++i) s.bids.push_back({i, "bid", 1.0 + i, 1, "S"});
    return s;
}

template <class T>
std::vector<T> drain(Receiver<T>& rx) {
    // Takes what the channel holds now, in batches of up to 4096, until a try returns none. It
    // never waits for more to arrive.
    std::vector<T> out;
    while (rx.try_recv_batch(out, 4096) > 0) {
    }
    return out;
}

TEST(DispatchBatch, EachChannelGetsItsItemsInMessageOrderFromOneFlush) {
    Runtime runtime{2};
    RelayChannelSet set = make_relay_channels();
    DispatchBatch batch;
    const std::vector<L2Message> messages = {
        depth(0, 1.5),
        Trade{"ABAT", "t1", 3.5, 20, "IEX"},
        Snapshot{"ABAT", {{0, "bid", 10.0, 1, "A"}}, {{0, "ask", 10.1, 4, "D"}}},
        RtVolume{"ABAT", 10.0, 3.4},
        DepthStatus{"ABAT", "halted"},
        depth(3, 2.5),
        Luld{"ABAT", 4.0, 3.0, std::nullopt},
        ContractInfo{"ABAT", "American Battery", "Industrial", "Mining"},
        Trade{"ABAT", "t2", 3.6, 5, ""},
        RtVolume{"ABAT", 11.0, 3.5},
    };
    for (const auto& m : messages) dispatch_l2_message(m, batch);
    // Ten messages give eleven items, because the snapshot's one bid row and one ask row each
    // become a depth item.
    EXPECT_EQ(batch.size(), 11u);
    // False means no item met a dropped receiver, so the connection goes on. The flush also leaves
    // the batch empty.
    EXPECT_FALSE(block_on(flush_dispatch(batch, set.senders)));
    EXPECT_TRUE(batch.empty());

    // Snapshot rows arrive as Insert items, bids before asks, between the depth updates sent
    // before and after the snapshot.
    const std::vector<DepthUpdate> depth_expected = {
        depth_item(0, 1.5),
        {"A", 10.0, 1, 0, BookSide::Bid, DepthOperation::Insert},
        {"D", 10.1, 4, 0, BookSide::Ask, DepthOperation::Insert},
        depth_item(3, 2.5),
    };
    EXPECT_EQ(drain(set.channels.depth_rx), depth_expected);
    EXPECT_EQ(drain(set.channels.trade_rx),
              (std::vector<TradePrint>{{"t1", "IEX", 3.5, 20}, {"t2", "", 3.6, 5}}));
    EXPECT_EQ(drain(set.channels.volume_rx), (std::vector<VolumeStats>{{10.0, 3.4}, {11.0, 3.5}}));
    auto contract = drain(set.channels.contract_rx);
    ASSERT_EQ(contract.size(), 1u);
    ASSERT_TRUE(contract[0]);
    EXPECT_EQ(*contract[0], (ContractSummary{"American Battery", "Industrial", "Mining"}));
    // Contract, status and LULD messages each produce one item on their own channel. Only the two
    // limits of the Luld message reach the band.
    EXPECT_EQ(drain(set.channels.status_rx), (std::vector<std::string>{"halted"}));
    EXPECT_EQ(drain(set.channels.luld_rx), (std::vector<LuldBand>{{4.0, 3.0}}));

    // A flushed batch is ready for the next messages.
    dispatch_l2_message(depth(1, 9.0), batch);
    EXPECT_FALSE(block_on(flush_dispatch(batch, set.senders)));
    EXPECT_EQ(drain(set.channels.depth_rx), (std::vector<DepthUpdate>{depth_item(1, 9.0)}));
}

TEST(DispatchBatch, TheConnectionEndsOnlyForAnItemThatWouldHaveEndedIt) {
    Runtime runtime{2};
    // Names which receiver, or group of receivers, each case drops before the flush.
    enum Gone { DepthGone, TradeGone, VolumeGone, OthersGone };
    struct Case {
        const char* name;
        Gone gone;
        std::vector<L2Message> messages;
        bool ends;
    };
    // Losing depth ends the connection only when a plain depth update is in the batch; snapshot
    // rows alone do not. A lost trade or volume receiver ends it. Losing contract, status and LULD
    // together never does, even with a depth update present.
    const std::vector<Case> cases = {
        {"snapshot only", DepthGone, {snapshot(3)}, false},
        {"snapshot then depth", DepthGone, {snapshot(3), depth(0, 1)}, true},
        {"depth then snapshot", DepthGone, {depth(0, 1), snapshot(3)}, true},
        {"trade", TradeGone, {depth(0, 1), Trade{"ABAT", "t", 1, 1, ""}}, true},
        {"volume", VolumeGone, {RtVolume{"ABAT", 1, 1}}, true},
        {"contract, status, luld",
         OthersGone,
         {ContractInfo{"ABAT", "n", "i", "c"}, DepthStatus{"ABAT", "m"},
          Luld{"ABAT", 1, 1, std::nullopt}, depth(0, 1)},
         false},
    };
    for (const auto& c : cases) {
        RelayChannelSet set = make_relay_channels();
        switch (c.gone) {
            case DepthGone:
                // Assigning an empty receiver drops the channel's only receiver, so sends to it
                // fail.
                set.channels.depth_rx = {};
                break;
            case TradeGone:
                set.channels.trade_rx = {};
                break;
            case VolumeGone:
                set.channels.volume_rx = {};
                break;
            case OthersGone:
                set.channels.contract_rx = {};
                set.channels.status_rx = {};
                set.channels.luld_rx = {};
                break;
        }
        DispatchBatch batch;
        for (const auto& m : c.messages) dispatch_l2_message(m, batch);
        EXPECT_EQ(block_on(flush_dispatch(batch, set.senders)), c.ends) << c.name;
        EXPECT_TRUE(batch.empty()) << c.name;
        // The single-message form gives the same answer as a batch of its own.
        bool single = false;
        // Each message is dispatched again on its own. OR-ing the answers yields true once any
        // single message would end the connection.
        for (const auto& m : c.messages) single |= block_on(dispatch_l2_message(m, set.senders));
        EXPECT_EQ(single, c.ends) << c.name;
    }
}

TEST(DispatchBatch, ReceiverGoneWhileOnlySnapshotRowsWaitDoesNotEndTheConnection) {
    Runtime runtime{2};
    // With depth_last false, only snapshot rows are left waiting when the receiver goes. With
    // true, a depth update follows them.
    for (bool depth_last : {false, true}) {
        SCOPED_TRACE(depth_last);
        RelayChannelSet set = make_relay_channels();
        DispatchBatch batch;
        // More rows than the depth channel holds: the flush parks with rows still to go.
        dispatch_l2_message(depth(0, 1), batch);
        dispatch_l2_message(snapshot(static_cast<int>(DEPTH_CHANNEL_CAPACITY) + 500), batch);
        if (depth_last) dispatch_l2_message(depth(1, 2), batch);
        auto fut = asio::co_spawn(make_worker_strand(), flush_dispatch(batch, set.senders),
                                  asio::use_future);
        // The flush must not end while the depth channel is full and nobody takes from it.
        EXPECT_EQ(fut.wait_for(30ms), std::future_status::timeout);
        // Dropping the receiver frees the parked flush. It reports an end only if a depth update
        // was still unsent, which is what depth_last states.
        set.channels.depth_rx = {};
        EXPECT_EQ(fut.get(), depth_last);
    }
}

// Takes depth items in batches of up to 256 and records each position. It returns the total once
// recv_batch yields zero, after the senders are gone and the channel is empty.
asio::awaitable<std::size_t> count_depth(Receiver<DepthUpdate>* rx, std::vector<int>* positions) {
    std::vector<DepthUpdate> items;
    std::size_t total = 0;
    while (std::size_t n = co_await rx->recv_batch(items, 256)) {
        for (const auto& u : items) positions->push_back(u.position);
        items.clear();
        total += n;
    }
    co_return total;
}

TEST(DispatchBatch, BatchesLargerThanTheChannelAllArriveInOrder) {
    Runtime runtime{4};
    RelayChannelSet set = make_relay_channels();
    std::vector<int> positions;
    auto counted = asio::co_spawn(
        make_worker_strand(), count_depth(&set.channels.depth_rx, &positions), asio::use_future);
    constexpr int total = 20000;
    DispatchBatch batch;
    for (int i = 0; i < total; ++i) {
        dispatch_l2_message(depth(i, 1), batch);
        // Flushes at i = 0, 2999, …, 17994, which is seven flushes. The first carries one item and
        // each later one 2999, leaving 2005 items for the final flush.
        if (i % 2999 == 0) {
            ASSERT_FALSE(block_on(flush_dispatch(batch, set.senders)));
        }
    }
    ASSERT_FALSE(block_on(flush_dispatch(batch, set.senders)));
    // Dropping the senders closes the channel, so count_depth reads zero and returns.
    set.senders = {};
    ASSERT_EQ(counted.get(), static_cast<std::size_t>(total));
    // positions[i] == i shows that no item was lost, doubled or reordered across flushes.
    for (int i = 0; i < total; ++i) ASSERT_EQ(positions[i], i);
}

}  // namespace
}  // namespace tarnwick
