#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "core/log_capture.hpp"
#include "core/runtime.hpp"

namespace tarnwick::testing {

using namespace std::chrono_literals;

// Polls `done` until it holds or `timeout` passes.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

template <class T>
boost::asio::awaitable<std::optional<T>> recv_within(Receiver<T>* rx,
                                                     std::chrono::milliseconds timeout) {
    auto got = co_await rx->recv_for(timeout);
    co_return std::move(got.item);
}

// The next item, waited for at most `timeout` on a worker strand; none on timeout or end.
template <class T>
std::optional<T> recv_one(Receiver<T>& rx, std::chrono::milliseconds timeout = 3s) {
    return block_on(recv_within(&rx, timeout));
}

// Messages of `target` at `level`, in order.
inline std::vector<std::string> lines_of(const log::CaptureLogger& logs, log::Level level,
                                         const std::string& target) {
    std::vector<std::string> out;
    for (const auto& line : logs.lines())
        if (line.level == level && line.target == target) out.push_back(line.message);
    return out;
}

inline bool has_line(const log::CaptureLogger& logs, log::Level level, const std::string& target,
                     const std::string& message) {
    for (const auto& line : logs.lines())
        if (line.level == level && line.target == target && line.message == message) return true;
    return false;
}

}  // namespace tarnwick::testing
