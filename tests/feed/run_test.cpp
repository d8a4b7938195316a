/*
 * These tests check how a feed run connects its channels to the shared FeedState slots, and how a
 * run stops. Each forwarder test starts forwarders over fresh channels and sends one item per
 * channel. It then drops the senders and polls with eventually until the slots fill, because
 * forwarding happens on runtime tasks and not inside the send. The display_then_stop tests check
 * that the display's result comes back unchanged and that the shutdown signal is set only after
 * the display returns. They also check that a stopped run's freed memory is handed back while the
 * next run keeps streaming.
 */
#include "feed/run.hpp"

#include <chrono>
#include <cstdint>
#include <utility>

#include <gtest/gtest.h>

#include "core/allocator.hpp"
#include "core/runtime.hpp"
#include "support/eventually.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// Copies the value under the slot's own mutex, so each assertion compares a snapshot and not a
// value a forwarder may be writing at the same moment.
template <class T>
T read(const Shared<T>& value) {
    std::lock_guard lock(value->mutex);
    return value->value;
}

// One item per market-data channel, shared so that expect_market_items_stored can compare each
// slot with exactly what was sent.
const DepthUpdate kBid{"ARCA", 187.25, 300, 0, BookSide::Bid, DepthOperation::Insert};
const TradePrint kTrade{"09:30:00", "NSDQ", 187.30, 40};
const ContractSummary kContract{"Abat Inc", "Tech", "Batteries"};

// Whether the four market-data items reached the book, the chart, the tape, the volume
// pair and the contract slot, each value in its own slot.
void expect_market_items_stored(const FeedState& state) {
    ASSERT_TRUE(eventually([&] { return read(state.contract).has_value(); }));
    // The volume is then read without waiting, because the check expects both numbers to be
    // written from the one VolumeStats{1000.0, 12.5} item.
    ASSERT_TRUE(eventually([&] { return read(state.vwap) == 12.5; }));
    EXPECT_EQ(read(state.volume), 1000.0);
    EXPECT_EQ(read(state.contract), kContract);
    ASSERT_TRUE(eventually([&] { return read(state.trade_tape).size() == 1; }));
    EXPECT_EQ(read(state.trade_tape).front(), kTrade);
    // The single trade at 187.30 gives exactly one chart point.
    EXPECT_EQ(read(state.price_history), std::deque<double>{187.30});
    ASSERT_TRUE(eventually([&] { return read(state.book).update_count > 0; }));
    // Holds the book's lock across the remaining reads, so that bids and asks come from one state
    // of the book without copying it through read().
    std::lock_guard lock(state.book->mutex);
    ASSERT_EQ(state.book->value.bids.count(0), 1u);
    EXPECT_EQ(state.book->value.bids.at(0).price, 187.25);
    EXPECT_TRUE(state.book->value.asks.empty());
}

class FeedRunWiring : public ::testing::Test {
  protected:
    // Declared before state_, so the runtime is built first and destroyed last, after the state
    // its tasks write into.
    Runtime runtime_{2};
    // Only the state is kept; the shutdown pair that new_feed_state also returns is dropped here.
    FeedState state_ = new_feed_state("ABAT", Args{}).state;
};

TEST_F(FeedRunWiring, RelayChannelsEachFillTheirOwnSlotsAndCompleteTheRecord) {
    RelayChannelSet set = make_relay_channels();
    // Copied before set.channels is moved away, so the test can later check which flag the state
    // adopted.
    const ConnectedFlag connected = set.channels.connected;
    start_relay_forwarders(std::move(set.channels), state_);
    ASSERT_TRUE(state_.depth_status);
    EXPECT_EQ(read(state_.depth_status), "");
    // This compares the shared pointers, not flag values: the state must take the transport's own
    // flag object.
    EXPECT_EQ(state_.connected, connected);

    RelaySenders& tx = set.senders;
    ASSERT_TRUE(tx.depth_tx.try_send(kBid));
    ASSERT_TRUE(tx.trade_tx.try_send(kTrade));
    ASSERT_TRUE(tx.volume_tx.try_send(VolumeStats{1000.0, 12.5}));
    ASSERT_TRUE(tx.contract_tx.try_send(kContract));
    // Only the relay set has a status channel; the IBKR test below expects depth_status to stay
    // empty.
    ASSERT_TRUE(tx.status_tx.try_send("Depth halted"));
    // Connected when the band channel closes: the LULD forwarder keeps the flag it set.
    connected->store(true);
    ASSERT_TRUE(tx.luld_tx.try_send(LuldBand{2.5, 1.5}));
    // Assigning empty senders drops every sender, which closes the channels after their buffered
    // items.
    tx = RelaySenders{};

    expect_market_items_stored(state_);
    ASSERT_TRUE(eventually([&] { return read(state_.depth_status) == "Depth halted"; }));
    ASSERT_TRUE(eventually([&] { return read(state_.limit_down) == 1.5; }));
    EXPECT_EQ(read(state_.limit_up), 2.5);
    EXPECT_TRUE(state_.luld_active->load());
}

TEST_F(FeedRunWiring, IbkrChannelsAndTheLuldFeedFillTheirSlotsAndCompleteTheRecord) {
    IbkrChannels channels;
    auto [depth_tx, depth_rx] = make_channel<DepthUpdate>(DEPTH_CHANNEL_CAPACITY);
    auto [trade_tx, trade_rx] = make_channel<TradePrint>(TRADE_CHANNEL_CAPACITY);
    auto [volume_tx, volume_rx] = make_channel<VolumeStats>(VOLUME_CHANNEL_CAPACITY);
    auto [contract_tx, contract_rx] =
        make_channel<std::optional<ContractSummary>>(CONTRACT_CHANNEL_CAPACITY);
    channels.depth_rx = std::move(depth_rx);
    channels.trade_rx = std::move(trade_rx);
    channels.volume_rx = std::move(volume_rx);
    channels.contract_rx = std::move(contract_rx);
    // Starts false, and nothing in this test sets it.
    channels.connected = std::make_shared<std::atomic<bool>>(false);
    const ConnectedFlag connected = channels.connected;

    auto [luld_tx, luld_rx] = make_channel<LuldBand>(LULD_CHANNEL_CAPACITY);
    int luld_starts = 0;
    // The factory gives the LULD receiver. luld_starts shows that start_ibkr_forwarders calls it
    // exactly once, before returning.
    start_ibkr_forwarders(std::move(channels), state_, [&] {
        ++luld_starts;
        return std::move(luld_rx);
    });
    EXPECT_EQ(luld_starts, 1);
    ASSERT_TRUE(state_.depth_status);
    EXPECT_EQ(state_.connected, connected);

    ASSERT_TRUE(depth_tx.try_send(kBid));
    ASSERT_TRUE(trade_tx.try_send(kTrade));
    ASSERT_TRUE(volume_tx.try_send(VolumeStats{1000.0, 12.5}));
    ASSERT_TRUE(contract_tx.try_send(kContract));
    ASSERT_TRUE(luld_tx.try_send(LuldBand{2.5, 1.5}));
    // Resetting each sender closes its channel once the one queued item has been read.
    depth_tx.reset();
    trade_tx.reset();
    volume_tx.reset();
    contract_tx.reset();
    luld_tx.reset();

    expect_market_items_stored(state_);
    ASSERT_TRUE(eventually([&] { return read(state_.limit_down) == 1.5; }));
    EXPECT_EQ(read(state_.limit_up), 2.5);
    // The LULD feed task keeps that flag in these runs, and nothing writes the status.
    EXPECT_FALSE(state_.luld_active->load());
    EXPECT_EQ(read(state_.depth_status), "");
}

TEST(DisplayThenStop, TheDisplaysResultComesBackAndTheSignalIsSetAfterIt) {
    Runtime runtime(1);  // the stop leaves a step on the run's worker
    // One successful outcome and one error with added context, so both paths are checked to come
    // back unchanged.
    const Result<TuiOutcome> results[] = {
        TuiOutcome::switch_symbol("MSFT"),
        fail(Error("Inappropriate ioctl for device").context("terminal set-up")),
    };
    for (const auto& result : results) {
        SCOPED_TRACE(result ? "an outcome" : "an error");
        NewFeedState fresh = new_feed_state("ABAT", Args{});
        // A copy of the receiver taken before the pair is moved, so the test can still watch the
        // signal.
        const ShutdownReceiver watcher = fresh.shutdown_rx;
        bool set_while_displaying = true;
        const Result<TuiOutcome> got = display_then_stop(
            std::move(fresh.state), std::move(fresh.shutdown_tx), [&](FeedState state) {
                EXPECT_EQ(state.book->value.symbol, "ABAT");
                // Records the signal while the display is still running; it must still be unset
                // here.
                set_while_displaying = watcher.borrow();
                return result;
            });
        EXPECT_FALSE(set_while_displaying);
        EXPECT_TRUE(watcher.borrow());
        ASSERT_EQ(got.has_value(), result.has_value());
        if (got)
            EXPECT_EQ(*got, *result);
        else
            EXPECT_EQ(got.error().chain(), result.error().chain());
    }
}

// A stopped run's freed memory goes back to the kernel a moment after its stop, whatever the
// display returned, while the next run streams on undisturbed; a run stopped just before
// the program ends leaves nothing behind that holds up the teardown.
TEST_F(FeedRunWiring, EachStoppedRunsFreeMemoryGoesBackWhileTheNextRunStreams) {
    const Result<TuiOutcome> results[] = {
        TuiOutcome::switch_symbol("MSFT"),
        fail(Error("Inappropriate ioctl for device").context("terminal set-up")),
    };
    for (const auto& result : results) {
        SCOPED_TRACE(result ? "an outcome" : "an error");
        // The count of memory returns before the stop; it must rise afterwards.
        const std::uint64_t before = free_memory_returns();
        {
            SpawnTogether one_worker;
            NewFeedState stopped = new_feed_state("ABAT", Args{});
            (void)display_then_stop(std::move(stopped.state), std::move(stopped.shutdown_tx),
                                    [&](FeedState) { return result; });
        }
        FeedState next = new_feed_state("MSFT", Args{}).state;
        RelayChannelSet set = make_relay_channels();
        {
            SpawnTogether one_worker;
            start_relay_forwarders(std::move(set.channels), next);
        }
        // Only the first item goes out before waiting for the memory return. The rest follow after
        // it, so the next run is streaming while the stopped run gives its memory back.
        ASSERT_TRUE(set.senders.depth_tx.try_send(kBid));
        ASSERT_TRUE(eventually([&] { return free_memory_returns() > before; }));
        ASSERT_TRUE(set.senders.trade_tx.try_send(kTrade));
        ASSERT_TRUE(set.senders.volume_tx.try_send(VolumeStats{1000.0, 12.5}));
        ASSERT_TRUE(set.senders.contract_tx.try_send(kContract));
        set.senders = RelaySenders{};
        expect_market_items_stored(next);
    }
    NewFeedState last = new_feed_state("ABAT", Args{});
    (void)display_then_stop(std::move(last.state), std::move(last.shutdown_tx),
                            [](FeedState) { return Result<TuiOutcome>(TuiOutcome::quit()); });
}

}  // namespace
}  // namespace tarnwick
