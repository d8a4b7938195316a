#include "core/channel.hpp"

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "core/shutdown.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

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

asio::awaitable<std::vector<int>> consume(Receiver<int> rx) {
    std::vector<int> got;
    while (auto item = co_await rx.recv()) got.push_back(*item);
    co_return got;
}

TEST(Channel, ManyProducersEveryItemArrivesInProducerOrder) {
    Runtime rt(4);
    auto [tx, rx] = make_channel<int>(7);
    std::atomic<int> failed{0};
    constexpr int producers = 8, per = 5000;
    for (int p = 0; p < producers; ++p) spawn(produce(tx, p * per, per, &failed));
    tx.reset();
    auto got = block_on(consume(std::move(rx)));
    ASSERT_EQ(got.size(), static_cast<std::size_t>(producers * per));
    std::vector<int> last(producers, -1);
    for (int v : got) {
        int p = v / per;
        EXPECT_GT(v, last[p]);
        last[p] = v;
    }
    EXPECT_EQ(failed.load(), 0);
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

TEST(Channel, DroppedReceiverFailsBlockedSenders) {
    Runtime rt(4);
    auto [tx, rx] = make_channel<int>(2);
    std::atomic<int> failed{0};
    for (int p = 0; p < 4; ++p) spawn(produce(tx, p * 100, 100, &failed));
    tx.reset();
    // Take a few, then drop the receiver while senders are blocked on a full queue.
    std::size_t taken = 0;
    while (taken < 10) {
        if (rx.try_recv())
            ++taken;
        else
            std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(20ms);
    rx.reset();
    for (int i = 0; i < 2000 && failed.load() + 10 < 400; ++i) std::this_thread::sleep_for(1ms);
    // Every item was either taken, or discarded from the queue, or handed back.
    EXPECT_GE(failed.load() + 10 + 2, 400);
    EXPECT_LE(failed.load() + 10, 400);
}

asio::awaitable<RecvStatus> timed(Receiver<int>* rx, std::chrono::milliseconds wait) {
    auto r = co_await rx->recv_for(wait);
    co_return r.status;
}

TEST(Channel, TimedReceiveTimesOutAndSeesItemsAndClose) {
    Runtime rt(2);
    auto [tx, rx] = make_channel<int>(4);
    EXPECT_EQ(block_on(timed(&rx, 20ms)), RecvStatus::Timeout);
    ASSERT_TRUE(tx.try_send(5));
    EXPECT_EQ(block_on(timed(&rx, 1000ms)), RecvStatus::Item);
    tx.reset();
    EXPECT_EQ(block_on(timed(&rx, 1000ms)), RecvStatus::Closed);
}

asio::awaitable<bool> wait_changed(ShutdownReceiver* rx) {
    co_return co_await rx->changed();
}

TEST(Shutdown, ReceiversSeeTheChangeAndTheSendersEnd) {
    Runtime rt(2);
    auto [tx, rx] = make_shutdown_signal();
    ShutdownReceiver copy = rx;
    EXPECT_EQ(tx.receiver_count(), 2u);
    EXPECT_FALSE(rx.borrow());
    auto fut = asio::co_spawn(make_worker_strand(), wait_changed(&copy), asio::use_future);
    std::this_thread::sleep_for(10ms);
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
    std::atomic<int> queued{0};
    std::atomic<int> handed_back{0};
    std::atomic<int> finished{0};
};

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
    for (std::size_t capacity : {1u, 2u, 7u, 1000u}) {
        for (int limit : {0, 1, 500, 9000}) {
            SCOPED_TRACE(testing::Message() << "capacity " << capacity << " limit " << limit);
            auto [tx, rx] = make_channel<int>(capacity);
            SendTally tally;
            for (int p = 0; p < producers; ++p) spawn(produce_tallied(tx, p * per, per, &tally));
            tx.reset();
            const int taken = block_on(consume_some(std::move(rx), limit));
            for (int i = 0; i < 10000 && tally.finished.load() < producers; ++i)
                std::this_thread::sleep_for(1ms);
            ASSERT_EQ(tally.finished.load(), producers) << "a sender was left waiting";
            EXPECT_EQ(tally.queued.load() + tally.handed_back.load(), producers * per);
            EXPECT_EQ(taken, std::min(limit, producers * per));
            // What was queued but not taken went with the receiver: at most one full queue.
            EXPECT_GE(tally.queued.load(), taken);
            EXPECT_LE(tally.queued.load() - taken, static_cast<int>(capacity));
        }
    }
}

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
        auto r = co_await rx.recv_for(std::chrono::microseconds(50));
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
        for (int p = 0; p < producers; ++p) spawn(produce_then_drop(tx, p * 10000, counts[p]));
        tx.reset();
        const auto got = block_on(consume_timed(std::move(rx)));
        std::vector<int> next(producers, 0);
        for (int v : got) {
            const int p = v / 10000;
            ASSERT_EQ(v % 10000, next[p]) << "producer " << p;
            ++next[p];
        }
        for (int p = 0; p < producers; ++p) EXPECT_EQ(next[p], counts[p]);
    }
}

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
        for (int i = 0; i < 10000 && tally.finished.load() < producers; ++i)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(tally.finished.load(), producers) << "round " << round;
        EXPECT_EQ(tally.queued.load() + tally.handed_back.load(), producers * 100);
        EXPECT_LE(tally.queued.load(), 5 + 1);
    }
}

asio::awaitable<void> await_shutdown(ShutdownReceiver rx, std::atomic<int>* woke,
                                     std::atomic<int>* saw_true) {
    const bool changed = co_await rx.changed();
    if (changed && rx.borrow()) saw_true->fetch_add(1);
    woke->fetch_add(1);
}

asio::awaitable<void> churn_receivers(ShutdownReceiver rx, int copies) {
    for (int i = 0; i < copies; ++i) {
        ShutdownReceiver copy = rx;
        (void)copy.borrow();
    }
    co_return;
}

TEST(ShutdownStress, EveryWaitingReceiverWakesWhileCopiesComeAndGo) {
    Runtime rt(4);
    for (bool set_value : {true, false}) {
        SCOPED_TRACE(set_value);
        auto [tx, rx] = make_shutdown_signal();
        std::atomic<int> woke{0}, saw_true{0};
        constexpr int waiters = 64;
        for (int i = 0; i < waiters; ++i) spawn(await_shutdown(rx, &woke, &saw_true));
        for (int i = 0; i < 4; ++i) spawn(churn_receivers(rx, 500));
        std::this_thread::sleep_for(5ms);
        if (set_value) tx.send(true);  // as a run's stop does: set, then drop
        tx.reset();
        for (int i = 0; i < 5000 && woke.load() < waiters; ++i) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(woke.load(), waiters);
        EXPECT_EQ(saw_true.load(), set_value ? waiters : 0);
        EXPECT_EQ(rx.is_shutdown(), true);
    }
}

TEST(ShutdownStress, ReceiverMadeAfterTheChangeDoesNotSeeItAgain) {
    Runtime rt(2);
    auto [tx, rx] = make_shutdown_signal();
    tx.send(true);
    ShutdownReceiver late = tx.subscribe();
    EXPECT_TRUE(late.borrow());
    tx.reset();
    EXPECT_FALSE(block_on(late.changed()));  // only the sender's end is news to it
    ShutdownReceiver copy = rx;              // a copy keeps what its source has seen
    EXPECT_TRUE(block_on(copy.changed()));
}

}  // namespace
}  // namespace tarnwick
