#pragma once

// A one-slot wake-up token usable across threads: notify() never blocks and coalesces,
// wait() suspends until a notification is pending. Waiters re-check their own state after
// every wake, so a coalesced or spurious wake is harmless.
//
// In Boost 1.81 a concurrent_channel whose receive was cancelled (the loser of an `||`
// race) refuses every later try_send, which would lose the next notification. So a
// cancelled wait puts a fresh channel in place; the waiter re-checks its state after
// any wake, which covers a notification that raced with the swap.
//
// The channels live on a context that is never run nor destroyed. A task still parked on
// a token when its runtime goes stays parked for good: on the global system context it
// would be destroyed at process exit, after its strand and io_context are gone, and the
// destruction would post to them.

#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick {

class WakeToken {
  public:
    WakeToken() : channel_(make()) {}
    WakeToken(const WakeToken&) = delete;
    WakeToken& operator=(const WakeToken&) = delete;

    void notify() noexcept { current()->try_send(boost::system::error_code{}); }
    // Takes a pending notification without waiting; true when there was one.
    bool consume() noexcept {
        return current()->try_receive([](boost::system::error_code) {});
    }
    boost::asio::awaitable<void> wait() {
        auto channel = current();
        auto [ec] =
            co_await channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec == boost::asio::error::operation_aborted ||
            ec == boost::asio::experimental::error::channel_cancelled) {
            std::lock_guard lock(mutex_);
            if (channel_ == channel) channel_ = make();
        }
    }

  private:
    using Channel = boost::asio::experimental::concurrent_channel<boost::asio::any_io_executor,
                                                                  void(boost::system::error_code)>;
    static std::shared_ptr<Channel> make() {
        static auto* const parking = new boost::asio::io_context(1);  // never destroyed
        return std::make_shared<Channel>(parking->get_executor(), 1);
    }
    std::shared_ptr<Channel> current() {
        std::lock_guard lock(mutex_);
        return channel_;
    }

    std::mutex mutex_;
    std::shared_ptr<Channel> channel_;
};

}  // namespace tarnwick
