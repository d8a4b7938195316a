/*
 * Tests AsyncMutex on a Runtime: waiters queue while the lock is held, then take it one at a time
 * in the order they asked. A wait that is pending when its runtime is destroyed is dropped.
 * take_and_note records entry order and whether two holders ever overlapped, under a std::mutex
 * because the coroutines run on several threads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async_mutex.hpp"
#include "core/runtime.hpp"
#include "support/eventually.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Shared by all waiters. inside counts the current holders, and overlapped stays true once it has
// ever exceeded one.
struct Record {
    std::mutex mutex;
    std::vector<int> order;
    int inside = 0;
    bool overlapped = false;
};

asio::awaitable<void> take_and_note(AsyncMutex* mutex, Record* record, int id) {
    // The guard holds the lock until the coroutine returns, so the decrement below still happens
    // while it is held.
    AsyncMutex::Guard guard = co_await mutex->lock();
    {
        std::lock_guard lock(record->mutex);
        if (++record->inside > 1) record->overlapped = true;
        record->order.push_back(id);
    }
    // Gives the other waiters a chance to run while the lock is held.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    {
        std::lock_guard lock(record->mutex);
        --record->inside;
    }
}

TEST(AsyncMutex, HandsTheLockToOneWaiterAtATimeInTheOrderTheyAsked) {
    Runtime runtime{3};
    AsyncMutex mutex;
    Record record;
    // Holding the lock from the test thread makes every spawned waiter queue instead of taking it.
    AsyncMutex::Guard held = mutex.try_lock();
    ASSERT_TRUE(held.owns_lock());
    EXPECT_FALSE(mutex.try_lock().owns_lock());
    for (int id = 0; id < 4; ++id) {
        spawn(take_and_note(&mutex, &record, id));
        // Each waiter is seen queued before the next is spawned, which fixes the order of asking
        // as 0, 1, 2, 3.
        ASSERT_TRUE(
            eventually([&] { return mutex.waiting() == static_cast<std::size_t>(id + 1); }));
    }
    held.release();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(record.mutex);
        return record.order.size() == 4 && record.inside == 0;
    }));
    EXPECT_EQ(record.order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_FALSE(record.overlapped);
    // The last waiter releases on a runtime thread, so the lock may become free only a little
    // later.
    EXPECT_TRUE(eventually([&] { return mutex.try_lock().owns_lock(); }));
}

TEST(AsyncMutex, WaitPendingWhenItsRuntimeEndsGoesWithIt) {
    AsyncMutex mutex;
    Record record;
    AsyncMutex::Guard held = mutex.try_lock();
    {
        // The runtime is destroyed while its one waiter is still parked on the mutex.
        Runtime doomed{1};
        spawn(take_and_note(&mutex, &record, 1));
        ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
    }
    // Destroying the runtime removed its waiter from the mutex's queue.
    EXPECT_EQ(mutex.waiting(), 0u);
    // Nobody is left to hand the lock to: releasing frees it, and no dead waiter runs.
    held.release();
    EXPECT_TRUE(mutex.try_lock().owns_lock());
    EXPECT_TRUE(record.order.empty());
}

}  // namespace
}  // namespace tarnwick
