#pragma once

// Helpers for the feed tests: bounded receives from item channels and the feed's log
// lines as "LEVEL message" texts.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/channel.hpp"
#include "core/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/timed_recv.hpp"

namespace tarnwick::ibkr_test {

inline constexpr auto WAIT = std::chrono::seconds(5);

template <class T>
boost::asio::awaitable<TimedRecv<T>> timed_recv(Receiver<T>* rx, std::chrono::milliseconds limit) {
    auto r = co_await recv_for(*rx, limit);
    co_return r;
}

// The next item, or none when the channel closed or nothing came within the wait.
template <class T>
std::optional<T> recv(Receiver<T>& rx, std::chrono::milliseconds limit = WAIT) {
    return block_on(timed_recv(&rx, limit)).item;
}

// True when the channel closes (after any remaining items are taken) within the wait.
template <class T>
bool closes(Receiver<T>& rx, std::chrono::milliseconds limit = WAIT) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        auto r = block_on(timed_recv(&rx, left));
        if (r.status == RecvStatus::Closed) return true;
        if (r.status == RecvStatus::Timeout) return false;
    }
}

inline std::string level_word(log::Level level) {
    switch (level) {
        case log::Level::Error:
            return "ERROR";
        case log::Level::Warn:
            return "WARN";
        case log::Level::Info:
            return "INFO";
        case log::Level::Debug:
            return "DEBUG";
        case log::Level::Trace:
            return "TRACE";
    }
    return "?";
}

// Lines of the Interactive Brokers feed's two targets, in order.
inline std::vector<std::string> feed_lines(const log::CaptureLogger& logger) {
    std::vector<std::string> out;
    for (const auto& l : logger.lines())
        if (l.target == "tarnwick::ibkr" || l.target == "tarnwick::ibkr_client")
            out.push_back(level_word(l.level) + " " + l.message);
    return out;
}

}  // namespace tarnwick::ibkr_test
