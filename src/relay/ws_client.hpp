#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/shutdown.hpp"
#include "feed/channels.hpp"

namespace tarnwick {

// The URL with "?api_key=" (or "&api_key=") and the key appended; unchanged without a key.
[[nodiscard]] std::string append_api_key(std::string_view url,
                                         const std::optional<std::string>& api_key);

// Starts the WebSocket relay task detached and returns its channels at once; never fails.
RelayChannels spawn_ws_relay_client(std::string remote_url, std::string symbol,
                                    std::optional<std::string> api_key, bool luld_enabled,
                                    ShutdownReceiver shutdown);

}  // namespace tarnwick
