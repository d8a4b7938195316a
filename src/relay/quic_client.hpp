#pragma once

#include <optional>
#include <string>

#include "core/shutdown.hpp"
#include "feed/channels.hpp"

namespace tarnwick {

// Starts the QUIC relay task detached and returns its channels at once; never fails.
RelayChannels spawn_quic_relay_client(std::string quic_url, std::string symbol,
                                      std::optional<std::string> api_key, bool luld_enabled,
                                      ShutdownReceiver shutdown);

}  // namespace tarnwick
