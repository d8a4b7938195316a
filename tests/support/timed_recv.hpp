#pragma once

// A receive that gives up after a while, for tests that must tell "nothing came" from
// "the channel closed" without hanging when the code under test never sends.

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/channel.hpp"

namespace tarnwick {

enum class RecvStatus { Item, Closed, Timeout };

template <class T>
struct TimedRecv {
    RecvStatus status;
    std::optional<T> item;
};

// As `rx.recv()`, but gives up after `timeout`. Must run on a strand (or a single-threaded
// context): it races the wake-up against a timer.
template <class T>
boost::asio::awaitable<TimedRecv<T>> recv_for(Receiver<T>& rx,
                                              std::chrono::steady_clock::duration timeout) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(timeout);
    for (;;) {
        if (auto item = rx.try_recv()) co_return TimedRecv<T>{RecvStatus::Item, std::move(item)};
        if (rx.is_finished()) co_return TimedRecv<T>{RecvStatus::Closed, std::nullopt};
        if (timer.expiry() <= std::chrono::steady_clock::now())
            co_return TimedRecv<T>{RecvStatus::Timeout, std::nullopt};
        co_await (rx.wait_ready() ||
                  timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    }
}

}  // namespace tarnwick
