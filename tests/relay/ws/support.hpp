#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "core/runtime.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/timed_recv.hpp"

namespace tarnwick::testing {

using namespace std::chrono_literals;

template <class T>
boost::asio::awaitable<std::optional<T>> recv_within(Receiver<T>* rx,
                                                     std::chrono::milliseconds timeout) {
    auto got = co_await recv_for(*rx, timeout);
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

// Waits for a line of `target` at `level` reading `message` whose next line of `target`
// reads `next`.
inline bool line_then(const log::CaptureLogger& logs, log::Level level, const std::string& target,
                      const std::string& message, const std::string& next,
                      std::chrono::milliseconds timeout = 15s) {
    return eventually(
        [&] {
            const auto lines = logs.lines();
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (lines[i].level != level || lines[i].target != target ||
                    lines[i].message != message)
                    continue;
                for (std::size_t j = i + 1; j < lines.size(); ++j)
                    if (lines[j].target == target) return lines[j].message == next;
            }
            return false;
        },
        timeout);
}

// The client's errors for a 101 that names what it never offered.
inline const std::string UNOFFERED_EXTENSION =
    "WebSocket handshake: server accepted an extension that was not offered";
inline const std::string UNOFFERED_SUBPROTOCOL =
    "WebSocket handshake: server chose a subprotocol that was not offered";

}  // namespace tarnwick::testing
