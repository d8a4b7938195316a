#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/channel.hpp"
#include "core/shutdown.hpp"
#include "market/items.hpp"

namespace tarnwick {

// The LULD WebSocket URL derived from the relay WebSocket URL; never fails.
[[nodiscard]] std::string luld_url_from_relay_url(std::string_view relay_url);

// Starts the LULD band feed task detached and returns its channel at once; never fails.
Receiver<LuldBand> spawn_luld_feed(std::string luld_url, std::string symbol,
                                   std::shared_ptr<std::atomic<bool>> luld_active,
                                   std::shared_ptr<std::atomic<bool>> show_luld,
                                   std::optional<std::string> api_key, ShutdownReceiver shutdown);

}  // namespace tarnwick
