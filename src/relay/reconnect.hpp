#pragma once

// The wait between two connections of a relay task, shared by the QUIC, WebSocket and
// LULD tasks, and the timings those tasks run with.

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/shutdown.hpp"

namespace tarnwick {

// The waits one relay task times. Each task names its defaults from its constants; tests
// shorten them.
struct RelayTimings {
    // The longest one read (WebSocket) or one gate step (LULD) waits before the task looks
    // again. The QUIC task waits on events only and has none.
    std::chrono::steady_clock::duration turn{};
    // From the end of a connection, or a failed attempt, to the next attempt.
    std::chrono::steady_clock::duration reconnect_delay{};
};

// How a wait looks at the shutdown signal each time it wakes.
enum class ShutdownCheck : std::uint8_t {
    // The signal before the delay; only a true value or a gone sending end ends the wait.
    ValueFirst,
    // The signal and the delay in a random order, so that neither wins systematically when
    // both are ready; any change (a value set, the sending end gone) ends the wait, unread.
    AnyChangeRandomOrder,
};

// Waits `delay`; true when the shutdown signal ended the wait first. Must run on a strand.
boost::asio::awaitable<bool> wait_unless_shutdown(std::chrono::steady_clock::duration delay,
                                                  ShutdownReceiver& shutdown, ShutdownCheck check);

// A delay as the reconnect lines name it: "3s" for whole seconds, else "250ms".
[[nodiscard]] std::string delay_text(std::chrono::steady_clock::duration delay);

}  // namespace tarnwick
