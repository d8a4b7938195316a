#pragma once

// A mutual-exclusion lock that may be held across suspension points. Waiters are served
// in the order they asked. Lock and unlock may happen on any thread or strand.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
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

    AsyncMutex() : held_(boost::asio::system_executor{}, 1) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits until the lock is free and takes it.
    boost::asio::awaitable<Guard> lock() {
        // The one buffer slot is the lock: a send waits while it is taken.
        auto [ec] = co_await held_.async_send(boost::system::error_code{},
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)ec;
        co_return Guard(this);
    }

    // Takes the lock when it is free; an empty guard otherwise.
    Guard try_lock() {
        if (held_.try_send(boost::system::error_code{})) return Guard(this);
        return Guard();
    }

  private:
    // Frees the slot; the longest-waiting locker's send moves into it.
    void unlock() {
        held_.try_receive([](boost::system::error_code) {});
    }

    boost::asio::experimental::concurrent_channel<boost::asio::any_io_executor,
                                                  void(boost::system::error_code)>
        held_;
};

}  // namespace tarnwick
