#pragma once

// What the relay clients' tests share: a client's run and its end, the client's expected
// log lines, and waits on its channels and log.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/channel.hpp"
#include "core/runtime.hpp"
#include "core/shutdown.hpp"
#include "feed/channels.hpp"
#include "support/log_capture.hpp"
#include "support/timed_recv.hpp"
#include "relay/quic_client.hpp"
#include "relay/ws_client.hpp"
#include "support/eventually.hpp"

namespace tarnwick::testing {

using namespace std::chrono_literals;

// A relay client's feed run as a test drives it: the sending end of the shutdown signal
// and the channels the client returned.
struct RelayRun {
    ShutdownSender shutdown;
    RelayChannels channels;
};

// A reconnect delay short enough for a test to wait through, and how the lines name it.
inline constexpr auto kShortReconnectDelay = 200ms;
inline constexpr std::string_view kShortReconnectText = "200ms";
inline constexpr QuicRelayTimings kShortQuicTimings{.turn = {},
                                                    .reconnect_delay = kShortReconnectDelay};

inline RelayRun start_quic_run(const std::string& url, const std::string& symbol = "ABAT",
                               std::optional<std::string> api_key = std::nullopt, bool luld = false,
                               QuicRelayTimings timings = kShortQuicTimings) {
    auto [tx, rx] = make_shutdown_signal();
    auto channels =
        spawn_quic_relay_client(url, symbol, std::move(api_key), luld, std::move(rx), timings);
    return RelayRun{std::move(tx), std::move(channels)};
}

// The production entry, with the program's own timings.
inline RelayRun start_ws_run(const std::string& url, const std::string& symbol = "ABAT") {
    auto [tx, rx] = make_shutdown_signal();
    auto channels = spawn_ws_relay_client(url, symbol, std::nullopt, false, std::move(rx));
    return RelayRun{std::move(tx), std::move(channels)};
}

// Sets the signal and lets its sending end go, as a feed run does.
inline void stop(RelayRun& run) {
    run.shutdown.send(true);
    run.shutdown.reset();
}

// A relay task has ended once it has dropped its senders: `rx` is closed, and what was
// left in it has been taken.
template <class T>
bool task_ended(Receiver<T>& rx, std::chrono::milliseconds timeout = 5s) {
    return eventually(
        [&] {
            while (rx.try_recv()) {
            }
            return rx.is_finished();
        },
        timeout);
}
inline bool task_ended(RelayRun& run, std::chrono::milliseconds timeout = 5s) {
    return task_ended(run.channels.status_rx, timeout);
}

// The clients' reconnect lines; the delays default to the ones the program ships.
inline std::string quic_reconnect_line(std::string_view symbol = "ABAT",
                                       std::string_view delay = "3s") {
    return fmt::format("L2 QUIC disconnected for {}, reconnecting in {}...", symbol, delay);
}
inline std::string ws_reconnect_line(std::string_view symbol = "ABAT",
                                     std::string_view delay = "5s") {
    return fmt::format("L2 WS disconnected for {}, reconnecting in {}...", symbol, delay);
}
inline std::string luld_reconnect_line(std::string_view delay = "5s") {
    return fmt::format("LULD WS disconnected, reconnecting in {}...", delay);
}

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
