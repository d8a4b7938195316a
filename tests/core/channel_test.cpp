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
        if (rx.try_recv()) ++taken;
        else std::this_thread::sleep_for(1ms);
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

asio::awaitable<bool> wait_changed(ShutdownReceiver* rx) { co_return co_await rx->changed(); }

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

}  // namespace
}  // namespace tarnwick
