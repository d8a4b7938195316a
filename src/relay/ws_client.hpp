#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/shutdown.hpp"
#include "feed/channels.hpp"
#include "relay/reconnect.hpp"

namespace tarnwick {

inline constexpr std::chrono::seconds WS_READ_TIMEOUT{60};
inline constexpr std::chrono::seconds WS_RECONNECT_DELAY{5};

// The URL with "?api_key=" (or "&api_key=") and the key appended; unchanged without a key.
[[nodiscard]] std::string append_api_key(std::string_view url,
                                         const std::optional<std::string>& api_key);

// Starts the WebSocket relay task detached and returns its channels at once; never fails.
RelayChannels spawn_ws_relay_client(std::string remote_url, std::string symbol,
                                    std::optional<std::string> api_key, bool luld_enabled,
                                    ShutdownReceiver shutdown);

// The waits of the task; tests shorten them, the program keeps these values. The turn is
// the read wait.
using WsRelayTimings = RelayTimings;
inline constexpr WsRelayTimings kWsRelayTimings{.turn = WS_READ_TIMEOUT,
                                                .reconnect_delay = WS_RECONNECT_DELAY};

// The relay task body. `shown_url` is what the log lines name in place of the connection
// URL: the relay URL without its api_key parameters. Must run on its own strand.
boost::asio::awaitable<void> ws_relay_task(std::string url, std::string shown_url,
                                           std::string symbol, bool luld_enabled,
                                           ConnectedFlag connected, RelaySenders senders,
                                           ShutdownReceiver shutdown,
                                           WsRelayTimings timings = kWsRelayTimings);

}  // namespace tarnwick
