/*
 * Waits out a relay task's delay unless the shutdown signal ends it first, racing the signal's
 * next change against one timer armed once. It also turns a delay into the short text the
 * reconnect lines print.
 */
#include "relay/reconnect.hpp"

#include <random>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick {

namespace asio = boost::asio;

boost::asio::awaitable<bool> wait_unless_shutdown(std::chrono::steady_clock::duration delay,
                                                  ShutdownReceiver& shutdown, ShutdownCheck check) {
    using namespace asio::experimental::awaitable_operators;
    // One generator per thread, seeded once, only picks which source is looked at first.
    static thread_local std::minstd_rand rng{std::random_device{}()};
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(delay);
    bool changed = false;  // a change the race below took from the signal
    const auto signal_ends = [&] {
        if (check == ShutdownCheck::ValueFirst) return shutdown.is_shutdown();
        return changed || shutdown.change_pending();
    };
    // The timer is armed once, so each pass reads its expiry instead of trusting which branch of
    // the race won. A wait cut short by a change re-awaits only the time left.
    const auto elapsed = [&] { return timer.expiry() <= std::chrono::steady_clock::now(); };
    for (;;) {
        // Both sources are looked at without taking anything, so either order is safe.
        const bool signal_first = check == ShutdownCheck::ValueFirst || (rng() & 1) != 0;
        if (signal_first) {
            if (signal_ends()) co_return true;
            if (elapsed()) co_return false;
        } else {
            if (elapsed()) co_return false;
            if (signal_ends()) co_return true;
        }
        auto woke =
            co_await (shutdown.changed() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        // Once set, changed stays true; ValueFirst ignores it and reads the value again.
        changed = changed || woke.index() == 0;
    }
}

std::string delay_text(std::chrono::steady_clock::duration delay) {
    // duration_cast truncates: 3000 ms gives "3s", 250 ms gives "250ms", 1500 µs gives "1ms", and
    // zero gives "0s".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    return fmt::format("{}ms", ms);
}

}  // namespace tarnwick
