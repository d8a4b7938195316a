#pragma once

// A mutual-exclusion lock that may be held across suspension points. Waiters are served
// in the order they asked: unlock hands the lock straight to the longest waiter. Lock and
// unlock may happen on any thread or strand.
//
// Each waiter parks on a channel of its own, made on the waiter's executor, so a wait
// that is pending when its runtime shuts down is destroyed with that runtime. (A channel
// on a global executor would keep the waiting coroutine until process exit and then
// resume its destruction on an executor that no longer exists.) A waiter destroyed after
// the lock was handed to it passes the lock on.

#include <cstddef>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick {

class AsyncMutex {
  public:
    // Holds the lock until destroyed or released.
    class Guard {
      public:
        Guard() = default;
        Guard(Guard&& other) noexcept : mutex_(other.mutex_) { other.mutex_ = nullptr; }
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                mutex_ = other.mutex_;
                other.mutex_ = nullptr;
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        [[nodiscard]] bool owns_lock() const { return mutex_ != nullptr; }
        void release() {
            if (mutex_ != nullptr) mutex_->unlock();
            mutex_ = nullptr;
        }

      private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        AsyncMutex* mutex_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits until the lock is free and takes it.
    boost::asio::awaitable<Guard> lock() {
        for (;;) {
            if (Guard guard = try_lock(); guard.owns_lock()) co_return guard;
            Waiter waiter(co_await boost::asio::this_coro::executor, *this);
            {
                std::lock_guard lock(mutex_);
                if (!locked_) {
                    locked_ = true;
                    co_return Guard(this);
                }
                enqueue(&waiter);
            }
            (void)co_await waiter.channel.async_receive(
                boost::asio::as_tuple(boost::asio::use_awaitable));
            {
                std::lock_guard lock(mutex_);
                if (waiter.granted) {
                    waiter.granted = false;
                    co_return Guard(this);
                }
                // Woken without the lock (a cancelled wait): queue again on a new channel,
                // as a channel whose receive was cancelled takes no further sends.
                if (waiter.linked) unlink(&waiter);
            }
        }
    }

    // Takes the lock when it is free; an empty guard otherwise.
    Guard try_lock() {
        std::lock_guard lock(mutex_);
        if (locked_) return Guard();
        locked_ = true;
        return Guard(this);
    }

    // Coroutines waiting for the lock now.
    [[nodiscard]] std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const Waiter* w = head_; w != nullptr; w = w->next) ++n;
        return n;
    }

  private:
    using Channel = boost::asio::experimental::concurrent_channel<boost::asio::any_io_executor,
                                                                  void(boost::system::error_code)>;

    // Lives in the waiting coroutine's frame.
    struct Waiter {
        Waiter(boost::asio::any_io_executor executor, AsyncMutex& mutex)
            : channel(std::move(executor), 1), owner(&mutex) {}
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;
        ~Waiter() {
            bool pass_on = false;
            {
                std::lock_guard lock(owner->mutex_);
                if (linked) owner->unlink(this);
                pass_on = granted;
            }
            // Handed the lock but never resumed (its frame destroyed meanwhile).
            if (pass_on) owner->unlock();
        }

        Channel channel;
        AsyncMutex* owner;
        Waiter* next = nullptr;
        Waiter* prev = nullptr;
        bool linked = false;
        bool granted = false;
    };

    void enqueue(Waiter* w) {
        w->prev = tail_;
        w->next = nullptr;
        if (tail_ != nullptr)
            tail_->next = w;
        else
            head_ = w;
        tail_ = w;
        w->linked = true;
    }
    void unlink(Waiter* w) {
        if (w->prev != nullptr)
            w->prev->next = w->next;
        else
            head_ = w->next;
        if (w->next != nullptr)
            w->next->prev = w->prev;
        else
            tail_ = w->prev;
        w->prev = w->next = nullptr;
        w->linked = false;
    }

    // Hands the lock to the longest waiter, or frees it.
    void unlock() {
        std::lock_guard lock(mutex_);
        while (Waiter* w = head_) {
            unlink(w);
            // try_send only posts the waiter's resumption, so it is safe under the lock.
            if (w->channel.try_send(boost::system::error_code{})) {
                w->granted = true;
                return;
            }
        }
        locked_ = false;
    }

    mutable std::mutex mutex_;
    bool locked_ = false;
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
};

}  // namespace tarnwick
