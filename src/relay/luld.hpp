#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/channel.hpp"
#include "core/shutdown.hpp"
#include "market/items.hpp"
#include "relay/reconnect.hpp"
#include "relay/ws_client.hpp"

namespace tarnwick {

inline constexpr std::chrono::seconds LULD_POLL_INTERVAL{1};

// The LULD WebSocket URL derived from the relay WebSocket URL; never fails.
[[nodiscard]] std::string luld_url_from_relay_url(std::string_view relay_url);

// Starts the LULD band feed task detached and returns its channel at once; never fails.
Receiver<LuldBand> spawn_luld_feed(std::string luld_url, std::string symbol,
                                   std::shared_ptr<std::atomic<bool>> luld_active,
                                   std::shared_ptr<std::atomic<bool>> show_luld,
                                   std::optional<std::string> api_key, ShutdownReceiver shutdown);

// The waits of the task; tests shorten them, the program keeps these values. The turn is
// both the gate step and the read wait.
using LuldTimings = RelayTimings;
inline constexpr LuldTimings kLuldTimings{.turn = LULD_POLL_INTERVAL,
                                          .reconnect_delay = WS_RECONNECT_DELAY};

// The LULD feed task body. `shown_url` is what the log lines name in place of the
// connection URL: the LULD URL without its api_key parameters. Must run on its own strand.
boost::asio::awaitable<void> luld_feed_task(std::string url, std::string shown_url,
                                            std::string symbol,
                                            std::shared_ptr<std::atomic<bool>> luld_active,
                                            std::shared_ptr<std::atomic<bool>> show_luld,
                                            Sender<LuldBand> bands, ShutdownReceiver shutdown,
                                            LuldTimings timings = kLuldTimings);

}  // namespace tarnwick
