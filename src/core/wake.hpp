#pragma once

// A one-slot wake-up token usable across threads: notify() never blocks and coalesces,
// wait() suspends until a notification is pending. Waiters re-check their own state after
// every wake, so a coalesced or spurious wake is harmless.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick {

class WakeToken {
public:
    WakeToken() : channel_(boost::asio::system_executor{}, 1) {}
    WakeToken(const WakeToken&) = delete;
    WakeToken& operator=(const WakeToken&) = delete;

    void notify() noexcept { channel_.try_send(boost::system::error_code{}); }
    // Takes a pending notification without waiting; true when there was one.
    bool consume() noexcept {
        return channel_.try_receive([](boost::system::error_code) {});
    }
    boost::asio::awaitable<void> wait() {
        auto [ec] = co_await channel_.async_receive(
            boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)ec;
    }

private:
    boost::asio::experimental::concurrent_channel<boost::asio::any_io_executor,
                                                  void(boost::system::error_code)>
        channel_;
};

}  // namespace tarnwick
