/*
 * Tests the bounded Channel with single, timed and batch sends and receives, and the shutdown
 * signal. Producers are coroutines spawned on a Runtime, each with its own copy of the Sender. The
 * test resets its own copy, so the channel ends when the last producer's copy goes, and consumers
 * run through block_on. Each item is accounted for as received, discarded with the queue when the
 * receiver goes, or handed back in a failed send's error. A producer's base is its index times a
 * stride, so value / stride recovers the producer and lets per-producer order be checked.
 */
#include "core/channel.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "core/shutdown.hpp"
#include "support/drain_strand.hpp"
#include "support/eventually.hpp"
#include "support/timed_recv.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// On the first failed send, the rejected item comes back in the error. That item and all those not
// yet sent, count - i of them, are added to failed.
asio::awaitable<void> produce(Sender<int> tx, int base, int count, std::atomic<int>* failed) {
    for (int i = 0; i < count; ++i) {
        auto r = co_await tx.send(base + i);
        if (!r) {
            EXPECT_EQ(r.error(), base + i);  // the item comes back
            failed->fetch_add(count - i);
            co_return;
        }
    }
}

// recv gives an empty optional only once the queue is empty and every sender is gone.
asio::awaitable<std::vector<int>> consume(Receiver<int> rx) {
    std::vector<int> got;
    while (auto item = co_await rx.recv()) got.push_back(*item);
    co_return got;
}

TEST(Channel, ManyProducersEveryItemArrivesInProducerOrder) {
    Runtime rt(4);
    // A capacity of 7 against 40000 items keeps the queue full, so producers park often.
    auto [tx, rx] = make_channel<int>(7);
    std::atomic<int> failed{0};
    constexpr int producers = 8, per = 5000;
    for (int p = 0; p < producers; ++p) spawn(produce(tx, p * per, per, &failed));
    // The test's own sender copy must go, or consume would never see the end.
    tx.reset();
    auto got = block_on(consume(std::move(rx)));
    ASSERT_EQ(got.size(), static_cast<std::size_t>(producers * per));
    std::vector<int> last(producers, -1);
    for (int v : got) {
        // The stride recovers the producer: 12345 / 5000 = 2, and each producer's values must only
        // rise.
        int p = v / per;
        EXPECT_GT(v, last[p]);
        last[p] = v;
    }
    EXPECT_EQ(failed.load(), 0);
}

TEST(Channel, CapacityIsABoundNotAnAllocation) {
    // The largest capacity is no queue anyone could hold; the others fill to the brim. Each
    // round fills, takes a third and fills again, so the queue grows while its oldest item
    // sits away from the front of its storage.
    constexpr std::size_t kMostQueued = 300;
    for (std::size_t capacity : {std::size_t{1}, std::size_t{5}, std::size_t{16}, std::size_t{17},
                                 std::size_t{100}, std::numeric_limits<std::size_t>::max()}) {
        SCOPED_TRACE(testing::Message() << "capacity " << capacity);
        auto [tx, rx] = make_channel<int>(capacity);
        // The largest capacity is capped at 300 queued items. Smaller capacities fill to the brim.
        const std::size_t most = std::min(capacity, kMostQueued);
        int sent = 0, taken = 0;
        for (int round = 0; round < 4; ++round) {
            while (static_cast<std::size_t>(sent - taken) < most) ASSERT_TRUE(tx.try_send(sent++));
            // Only bounded capacities can show a refused send when full.
            if (capacity <= kMostQueued) {
                EXPECT_FALSE(tx.try_send(-1)) << "queue over its bound";
            }
            // Takes most / 3 + 1 items each round. For capacity 5 that is 2, so the next fill adds
            // 2 behind items 2, 3 and 4, and the oldest item no longer sits at the start of the
            // storage.
            for (std::size_t i = 0; i < most / 3 + 1; ++i) {
                std::optional<int> item = rx.try_recv();
                ASSERT_TRUE(item);
                EXPECT_EQ(*item, taken++);
            }
        }
        while (std::optional<int> item = rx.try_recv()) EXPECT_EQ(*item, taken++);
        EXPECT_EQ(taken, sent);
    }
}

TEST(Channel, DrainsQueuedItemsAfterLastSenderGoes) {
    Runtime rt(2);
    auto [tx, rx] = make_channel<int>(4);
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx.try_send(2));
    tx.reset();
    auto got = block_on(consume(std::move(rx)));
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

// Four producers of 100 items each share a queue of two, so they block quickly.
TEST(Channel, DroppedReceiverFailsBlockedSenders) {
    Runtime rt(4);
    auto [tx, rx] = make_channel<int>(2);
    std::atomic<int> failed{0};
    for (int p = 0; p < 4; ++p) spawn(produce(tx, p * 100, 100, &failed));
    tx.reset();
    // Take a few, then drop the receiver while senders are blocked on a full queue.
    std::size_t taken = 0;
    ASSERT_TRUE(eventually([&] {
        if (rx.try_recv()) ++taken;
        return taken == 10;
    }));
    // After ten items are taken, the queue is full and all four producers are parked.
    ASSERT_TRUE(eventually([&] { return rx.queued() == 2 && rx.parked_senders() == 4; }));
    rx.reset();
    // The two queued items go with the receiver, so failed must reach at least 400 - 10 - 2 = 388
    // and may be at most 390.
    ASSERT_TRUE(eventually([&] { return failed.load() + 10 + 2 >= 400; }, 2s));
    // Every item was either taken, or discarded from the queue, or handed back.
    EXPECT_GE(failed.load() + 10 + 2, 400);
    EXPECT_LE(failed.load() + 10, 400);
}

asio::awaitable<RecvStatus> timed(Receiver<int>* rx, std::chrono::milliseconds wait) {
    auto r = co_await recv_for(*rx, wait);
    co_return r.status;
}

TEST(Channel, TimedReceiveTimesOutAndSeesItemsAndClose) {
    Runtime rt(2);
    auto [tx, rx] = make_channel<int>(4);
    // With a live sender and an empty queue, the wait ends by timing out after 20 ms.
    EXPECT_EQ(block_on(timed(&rx, 20ms)), RecvStatus::Timeout);
    ASSERT_TRUE(tx.try_send(5));
    EXPECT_EQ(block_on(timed(&rx, 1000ms)), RecvStatus::Item);
    tx.reset();
    // The one item was already taken, so with the last sender gone the receive reports the end.
    EXPECT_EQ(block_on(timed(&rx, 1000ms)), RecvStatus::Closed);
}

asio::awaitable<bool> wait_changed(ShutdownReceiver* rx) {
    co_return co_await rx->changed();
}

// The original receiver and its copy are both counted by the sender.
TEST(Shutdown, ReceiversSeeTheChangeAndTheSendersEnd) {
    Runtime rt(2);
    auto [tx, rx] = make_shutdown_signal();
    ShutdownReceiver copy = rx;
    EXPECT_EQ(tx.receiver_count(), 2u);
    EXPECT_FALSE(rx.borrow());
    // The waiting coroutine runs on its own strand, which is drained before the send so that the
    // wait is already under way.
    const auto strand = make_worker_strand();
    auto fut = asio::co_spawn(strand, wait_changed(&copy), asio::use_future);
    drain_strand(strand);
    tx.send(true);
    EXPECT_TRUE(fut.get());
    EXPECT_TRUE(rx.borrow());
    tx.reset();
    EXPECT_TRUE(block_on(wait_changed(&rx)));   // the change to true, not yet seen by rx
    EXPECT_FALSE(block_on(wait_changed(&rx)));  // then only the sender's end
}

// Every send ends one way or the other: queued (then received or discarded with the queue
// when the receiver goes) or handed back. No producer is left waiting.
struct SendTally {
    // queued counts accepted sends, handed_back counts sends that failed, and finished counts
    // producers that reached the end.
    std::atomic<int> queued{0};
    std::atomic<int> handed_back{0};
    std::atomic<int> finished{0};
};

// Unlike produce, this keeps going after a failure, so every item is tallied one by one.
asio::awaitable<void> produce_tallied(Sender<int> tx, int base, int count, SendTally* tally) {
    for (int i = 0; i < count; ++i) {
        auto r = co_await tx.send(base + i);
        if (r) {
            tally->queued.fetch_add(1);
        } else {
            EXPECT_EQ(r.error(), base + i);
            tally->handed_back.fetch_add(1);
        }
    }
    tally->finished.fetch_add(1);
}

// A limit of 0 drops the receiver before it takes anything.
asio::awaitable<int> consume_some(Receiver<int> rx, int limit) {
    int taken = 0;
    while (taken < limit) {
        auto item = co_await rx.recv();
        if (!item) break;
        ++taken;
    }
    co_return taken;  // the receiver goes here, mid-stream
}

TEST(ChannelStress, ReceiverDroppedMidStreamAccountsForEveryItem) {
    Runtime rt(4);
    constexpr int producers = 6, per = 3000;
    // Capacities range from one slot to more than the producers can fill. Limits range from taking
    // nothing to half of the 18000 items.
    for (std::size_t capacity : {1u, 2u, 7u, 1000u}) {
        for (int limit : {0, 1, 500, 9000}) {
            SCOPED_TRACE(testing::Message() << "capacity " << capacity << " limit " << limit);
            auto [tx, rx] = make_channel<int>(capacity);
            SendTally tally;
            for (int p = 0; p < producers; ++p) spawn(produce_tallied(tx, p * per, per, &tally));
            tx.reset();
            const int taken = block_on(consume_some(std::move(rx), limit));
            // Every producer must finish once the receiver is gone, so no send waits forever.
            ASSERT_TRUE(eventually([&] { return tally.finished.load() == producers; }, 10s))
                << "a sender was left waiting";
            EXPECT_EQ(tally.queued.load() + tally.handed_back.load(), producers * per);
            EXPECT_EQ(taken, std::min(limit, producers * per));
            // What was queued but not taken went with the receiver: at most one full queue.
            EXPECT_GE(tally.queued.load(), taken);
            EXPECT_LE(tally.queued.load() - taken, static_cast<int>(capacity));
        }
    }
}

// Every third item first tries try_send and falls back to a waiting send when the queue is full.
// The producer stops at its first failed send.
asio::awaitable<void> produce_then_drop(Sender<int> tx, int base, int count) {
    for (int i = 0; i < count; ++i) {
        if (i % 3 == 0) {
            if (tx.try_send(base + i)) continue;  // full: fall back to a waiting send
        }
        auto r = co_await tx.send(base + i);
        if (!r) co_return;
    }
}  // this producer's sending end goes here, while the others may still be sending

// A receiver that keeps timing out while producers come and go sees every item exactly
// once, in each producer's order, and then the end.
asio::awaitable<std::vector<int>> consume_timed(Receiver<int> rx) {
    std::vector<int> got;
    for (;;) {
        // A 50 µs wait makes many receives time out between items, and a timeout must lose no
        // item.
        auto r = co_await recv_for(rx, std::chrono::microseconds(50));
        // Timeouts only loop again; the end is reported once the queue is empty and every sender
        // is gone.
        if (r.status == RecvStatus::Closed) break;
        if (r.status == RecvStatus::Item) got.push_back(*r.item);
    }
    co_return got;
}

TEST(ChannelStress, SendersLeavingAtDifferentTimesWithTimedReceives) {
    Runtime rt(4);
    for (std::size_t capacity : {1u, 3u, 64u}) {
        SCOPED_TRACE(capacity);
        auto [tx, rx] = make_channel<int>(capacity);
        constexpr int producers = 5;
        const int counts[producers] = {1, 10, 300, 1000, 1500};
        // The counts differ, so producers drop their senders at different times. The stride of
        // 10000 exceeds the largest count of 1500, so v / 10000 names the producer.
        for (int p = 0; p < producers; ++p) spawn(produce_then_drop(tx, p * 10000, counts[p]));
        tx.reset();
        const auto got = block_on(consume_timed(std::move(rx)));
        std::vector<int> next(producers, 0);
        for (int v : got) {
            const int p = v / 10000;
            // A gap, a repeat or a reordering within one producer's items fails here.
            ASSERT_EQ(v % 10000, next[p]) << "producer " << p;
            ++next[p];
        }
        for (int p = 0; p < producers; ++p) EXPECT_EQ(next[p], counts[p]);
    }
}

// The receiver is drained by spinning try_recv and then reset from the test thread, not from a
// runtime thread, while eight producers are parked on a one-slot queue.
TEST(ChannelStress, ReceiverDroppedFromAnotherThreadWakesEveryBlockedSender) {
    Runtime rt(4);
    for (int round = 0; round < 20; ++round) {
        auto [tx, rx] = make_channel<int>(1);
        SendTally tally;
        constexpr int producers = 8;
        for (int p = 0; p < producers; ++p) spawn(produce_tallied(tx, p * 100, 100, &tally));
        tx.reset();
        for (int i = 0; i < 5; ++i) {
            while (!rx.try_recv()) std::this_thread::yield();
        }
        rx.reset();
        ASSERT_TRUE(eventually([&] { return tally.finished.load() == producers; }, 10s))
            << "round " << round;
        EXPECT_EQ(tally.queued.load() + tally.handed_back.load(), producers * 100);
        // At most five items were taken and one sat in the queue when the receiver went.
        EXPECT_LE(tally.queued.load(), 5 + 1);
    }
}

// ---- Batches ----

asio::awaitable<void> produce_batches(Sender<int> tx, int base, int count, int batch,
                                      SendTally* tally) {
    // A chunk goes as single sends when i is odd. i advances by the batch size, so with batch 7
    // the chunks start at 0, 7, 14, 21 and alternate, while with batch 2 every start is even and
    // no single sends happen. Of the other chunks, every third uses send_batch_from on the reused
    // vector and the rest use send_batch.
    int i = 0;
    int turn = 0;
    std::vector<int> reused;  // for send_batch_from, which leaves it empty on success
    while (i < count) {
        std::vector<int> items;
        const int n = std::min(batch, count - i);
        for (int k = 0; k < n; ++k) items.push_back(base + i + k);
        if (i % 2 == 1) {  // mix in single sends: all kinds share the queue
            for (int v : items) {
                auto r = co_await tx.send(v);
                // Each single send is tallied on its own, whether queued or handed back.
                r ? tally->queued.fetch_add(1) : tally->handed_back.fetch_add(1);
            }
        } else if (++turn % 3 == 0) {
            EXPECT_TRUE(reused.empty());
            reused.insert(reused.end(), items.begin(), items.end());
            if (co_await tx.send_batch_from(reused)) {
                EXPECT_TRUE(reused.empty());
                tally->queued.fetch_add(n);
            } else {
                // What stays is the unsent tail of the batch, in order.
                EXPECT_LE(reused.size(), items.size());
                // The items left in reused must equal the last reused.size() items of the chunk.
                EXPECT_TRUE(std::equal(reused.begin(), reused.end(), items.end() - reused.size()));
                tally->queued.fetch_add(n - static_cast<int>(reused.size()));
                tally->handed_back.fetch_add(static_cast<int>(reused.size()));
                reused.clear();
            }
        } else {
            auto r = co_await tx.send_batch(items);
            if (r) {
                tally->queued.fetch_add(n);
            } else {
                // What comes back is the unsent tail of the batch, in order.
                const auto& back = r.error();
                EXPECT_LE(back.size(), items.size());
                EXPECT_TRUE(std::equal(back.begin(), back.end(), items.end() - back.size()));
                // Whatever part of the batch was not handed back was queued.
                tally->queued.fetch_add(n - static_cast<int>(back.size()));
                tally->handed_back.fetch_add(static_cast<int>(back.size()));
            }
        }
        i += n;
    }
    tally->finished.fetch_add(1);
}

// over_max is set if one receive gave more than max items; miscounted is set if its returned count
// differs from the number of items appended.
struct BatchTake {
    std::vector<int> items;
    bool over_max = false;
    bool miscounted = false;
};

asio::awaitable<BatchTake> consume_batches(Receiver<int> rx, std::size_t max, int limit) {
    BatchTake take;
    // The leading -1 checks that recv_batch appends after existing content, and it is removed
    // before returning.
    take.items.push_back(-1);  // a batch is appended after what is already there
    // The size minus the sentinel counts items taken so far, so receiving stops once limit is
    // reached.
    while (static_cast<int>(take.items.size()) - 1 < limit) {
        const std::size_t before = take.items.size();
        const std::size_t n = co_await rx.recv_batch(take.items, max);
        // A count of 0 means the queue is empty and every sender is gone.
        if (n == 0) break;
        if (n > max) take.over_max = true;
        if (take.items.size() - before != n) take.miscounted = true;
    }
    take.items.erase(take.items.begin());
    co_return take;
}

TEST(ChannelBatch, ManyBatchProducersEveryItemArrivesInProducerOrder) {
    Runtime rt(4);
    constexpr int producers = 5, per = 1500;
    struct Case {
        std::size_t capacity;
        int batch;
        std::size_t max;
    };
    // The cases include batches far larger than the queue (2500 against 7) and receive limits
    // smaller than the batch.
    for (Case c : {Case{1, 1, 1}, Case{1, 7, 64}, Case{3, 5, 2}, Case{7, 2500, 1000},
                   Case{1000, 64, 4096}, Case{1000, 3000, 1}}) {
        SCOPED_TRACE(testing::Message()
                     << "capacity " << c.capacity << " batch " << c.batch << " max " << c.max);
        auto [tx, rx] = make_channel<int>(c.capacity);
        SendTally tally;
        for (int p = 0; p < producers; ++p)
            spawn(produce_batches(tx, p * per, per, c.batch, &tally));
        tx.reset();
        // A limit of one more than the total leaves only the channel's end to stop the receiving.
        const auto take = block_on(consume_batches(std::move(rx), c.max, producers * per + 1));
        EXPECT_FALSE(take.over_max);
        EXPECT_FALSE(take.miscounted);
        ASSERT_EQ(take.items.size(), static_cast<std::size_t>(producers * per));
        std::vector<int> next(producers, 0);
        for (int v : take.items) {
            const int p = v / per;
            ASSERT_EQ(v % per, next[p]) << "producer " << p;
            ++next[p];
        }
        // The receiver lives to the end, so nothing may be handed back.
        EXPECT_EQ(tally.handed_back.load(), 0);
    }
}

// A batch of ten waits on a queue of four.
TEST(ChannelBatch, BatchLargerThanTheQueueWaitsForRoomAndUsesItAtOnce) {
    Runtime rt(2);
    auto [tx, rx] = make_channel<int>(4);
    std::vector<int> items{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    auto fut = asio::co_spawn(make_worker_strand(), tx.send_batch(items), asio::use_future);
    std::vector<int> got;
    // The queue fills to its capacity and no further while nothing is taken.
    ASSERT_TRUE(eventually([&] { return rx.queued() == 4 && rx.parked_senders() == 1; }));
    // A zero wait shows the batch is still unfinished while the queue is full.
    EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(rx.try_recv_batch(got, 100), 4u);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
    // Taking two frees room the waiting batch fills at once.
    ASSERT_TRUE(eventually([&] {
        // Taking two at a time frees room that the parked batch fills.
        rx.try_recv_batch(got, 2);
        return got.size() >= 10;
    }));
    EXPECT_TRUE(fut.get());
    EXPECT_EQ(got, items);
    // An empty queue gives 0 at once, without waiting.
    EXPECT_EQ(rx.try_recv_batch(got, 100), 0u);
}

// An empty batch succeeds and adds nothing, and recv_batch returns at most max items per call.
TEST(ChannelBatch, DrainsQueuedItemsAfterLastSenderThenReportsTheEnd) {
    Runtime rt(2);
    auto [tx, rx] = make_channel<int>(8);
    ASSERT_TRUE(block_on(tx.send_batch({1, 2, 3, 4, 5})));
    ASSERT_TRUE(block_on(tx.send_batch({})));
    tx.reset();
    std::vector<int> got;
    EXPECT_EQ(block_on(rx.recv_batch(got, 3)), 3u);
    EXPECT_EQ(block_on(rx.recv_batch(got, 3)), 2u);
    EXPECT_EQ(block_on(rx.recv_batch(got, 3)), 0u);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(rx.is_finished());
}

TEST(ChannelBatch, ReceiverGoneMidBatchHandsBackTheUnsentTailInOrder) {
    Runtime rt(2);
    auto [tx, rx] = make_channel<int>(3);
    std::vector<int> items(10);
    for (int i = 0; i < 10; ++i) items[i] = 100 + i;
    // Batch 100 to 109 into a queue of three: taking five one at a time leaves 105, 106 and 107
    // queued and the batch parked holding 108 and 109.
    auto fut = asio::co_spawn(make_worker_strand(), tx.send_batch(items), asio::use_future);
    std::vector<int> got;
    ASSERT_TRUE(eventually([&] {
        rx.try_recv_batch(got, 1);
        return got.size() >= 5;
    }));
    // The batch refills the queue and parks.
    ASSERT_TRUE(eventually([&] { return rx.queued() == 3 && rx.parked_senders() == 1; }));
    rx.reset();
    auto result = fut.get();
    ASSERT_FALSE(result);
    // Five taken, three discarded with the queue, two never queued.
    EXPECT_EQ(result.error(), (std::vector<int>{108, 109}));
    // Once the receiver is gone a batch fails whole.
    auto again = block_on(tx.send_batch({1, 2}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), (std::vector<int>{1, 2}));
}

asio::awaitable<bool> send_from(Sender<int> tx, std::vector<int>* items) {
    co_return co_await tx.send_batch_from(*items);
}

TEST(ChannelBatch, SendFromTheCallersVectorKeepsItsRoomOrTheUnsentTail) {
    Runtime rt(2);
    auto [tx, rx] = make_channel<int>(3);
    std::vector<int> items{1, 2, 3, 4, 5};
    // The vector's capacity before the send, to check afterwards that the storage was kept.
    const std::size_t room = items.capacity();
    auto fut = asio::co_spawn(make_worker_strand(), send_from(tx, &items), asio::use_future);
    std::vector<int> got;
    ASSERT_TRUE(eventually([&] {
        rx.try_recv_batch(got, 2);
        return got.size() >= 5;
    }));
    ASSERT_TRUE(fut.get());
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(items.empty());
    EXPECT_EQ(items.capacity(), room);  // ready for the next batch without allocating

    // The receiver goes while the batch waits for room: the vector holds what never went,
    // the tail of the batch in order (at most three fit in the queue before it).
    const std::vector<int> batch{10, 11, 12, 13, 14, 15};
    items = batch;
    fut = asio::co_spawn(make_worker_strand(), send_from(tx, &items), asio::use_future);
    ASSERT_TRUE(eventually([&] { return rx.queued() == 3 && rx.parked_senders() == 1; }));
    rx.reset();
    ASSERT_FALSE(fut.get());
    // At most three of the six fit into the queue before the receiver went, so at least three
    // remain.
    ASSERT_GE(items.size(), 3u);
    // What remains must be the last items.size() items of the batch.
    EXPECT_TRUE(std::equal(items.begin(), items.end(), batch.end() - items.size()));
}

// A sender with no channel behind it (never made, moved from, or reset) answers like one
// whose receiver is gone: the item comes back whole and the end reads closed.
TEST(ChannelSender, WithoutAChannelTrySendHandsTheItemBackAndReadsClosed) {
    auto [live, rx] = make_channel<std::unique_ptr<int>>(4);
    Sender<std::unique_ptr<int>> kept = live;
    Sender<std::unique_ptr<int>> moved_to = std::move(kept);
    Sender<std::unique_ptr<int>> reset = live;
    reset.reset();
    Sender<std::unique_ptr<int>> never_made;
    // The three ways a sender can lack a channel: default-constructed, moved from and reset.
    const struct {
        const char* name;
        Sender<std::unique_ptr<int>>* tx;
    } cases[] = {{"default-constructed", &never_made}, {"moved from", &kept}, {"reset", &reset}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Such a sender converts to false and reads closed.
        EXPECT_FALSE(*c.tx);
        EXPECT_TRUE(c.tx->is_closed());
        auto sent = c.tx->try_send(std::make_unique<int>(7));
        ASSERT_FALSE(sent);
        // The move-only item comes back in the error.
        ASSERT_NE(sent.error(), nullptr);
        EXPECT_EQ(*sent.error(), 7);
    }

    // The live copies beside them are untouched.
    EXPECT_FALSE(moved_to.is_closed());
    ASSERT_TRUE(moved_to.try_send(std::make_unique<int>(8)));
    auto got = rx.try_recv();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, 8);
    rx.reset();
    // A live sender reads closed once the receiver is reset.
    EXPECT_TRUE(live.is_closed());
}

TEST(ChannelBatchStress, ReceiverDroppedMidStreamAccountsForEveryItem) {
    Runtime rt(4);
    constexpr int producers = 6, per = 3000;
    for (std::size_t capacity : {1u, 7u, 1000u}) {
        for (int limit : {0, 500, 9000}) {
            SCOPED_TRACE(testing::Message() << "capacity " << capacity << " limit " << limit);
            auto [tx, rx] = make_channel<int>(capacity);
            SendTally tally;
            for (int p = 0; p < producers; ++p)
                spawn(produce_batches(tx, p * per, per, 1 + p * 40, &tally));
            tx.reset();
            const auto take = block_on(consume_batches(std::move(rx), 64, limit));
            ASSERT_TRUE(eventually([&] { return tally.finished.load() == producers; }, 10s))
                << "a sender was left waiting";
            const int taken = static_cast<int>(take.items.size());
            EXPECT_EQ(tally.queued.load() + tally.handed_back.load(), producers * per);
            EXPECT_GE(tally.queued.load(), taken);
            // At most one full queue went with the receiver.
            EXPECT_LE(tally.queued.load() - taken, static_cast<int>(capacity));
        }
    }
}

// woke counts receivers whose wait ended; saw_true counts those that also saw the value true.
asio::awaitable<void> await_shutdown(ShutdownReceiver rx, std::atomic<int>* woke,
                                     std::atomic<int>* saw_true) {
    const bool changed = co_await rx.changed();
    if (changed && rx.borrow()) saw_true->fetch_add(1);
    woke->fetch_add(1);
}

// Makes and destroys receiver copies while the waiters are woken.
asio::awaitable<void> churn_receivers(ShutdownReceiver rx, int copies) {
    for (int i = 0; i < copies; ++i) {
        ShutdownReceiver copy = rx;
        (void)copy.borrow();
    }
    co_return;
}

TEST(ShutdownStress, EveryWaitingReceiverWakesWhileCopiesComeAndGo) {
    Runtime rt(4);
    // With false, the sender is dropped without a send, so changed returns false and no waiter
    // sees true.
    for (bool set_value : {true, false}) {
        SCOPED_TRACE(set_value);
        auto [tx, rx] = make_shutdown_signal();
        std::atomic<int> woke{0}, saw_true{0};
        constexpr int waiters = 64;
        std::vector<asio::any_io_executor> strands;
        for (int i = 0; i < waiters; ++i) {
            strands.push_back(make_worker_strand());
            spawn_on(strands.back(), await_shutdown(rx, &woke, &saw_true));
        }
        for (int i = 0; i < 4; ++i) spawn(churn_receivers(rx, 500));
        // Every waiter's strand is drained before the signal changes.
        for (const auto& strand : strands) drain_strand(strand);
        if (set_value) tx.send(true);  // as a run's stop does: set, then drop
        tx.reset();
        ASSERT_TRUE(eventually([&] { return woke.load() == waiters; }, 5s));
        EXPECT_EQ(saw_true.load(), set_value ? waiters : 0);
        // is_shutdown is true in both cases, so the sender's end alone also reads as shutdown.
        EXPECT_EQ(rx.is_shutdown(), true);
    }
}

TEST(ShutdownStress, ReceiverMadeAfterTheChangeDoesNotSeeItAgain) {
    Runtime rt(2);
    auto [tx, rx] = make_shutdown_signal();
    tx.send(true);
    // A receiver subscribed after the send starts having already seen the true value.
    ShutdownReceiver late = tx.subscribe();
    EXPECT_TRUE(late.borrow());
    tx.reset();
    EXPECT_FALSE(block_on(late.changed()));  // only the sender's end is news to it
    ShutdownReceiver copy = rx;              // a copy keeps what its source has seen
    EXPECT_TRUE(block_on(copy.changed()));
}

}  // namespace
}  // namespace tarnwick
