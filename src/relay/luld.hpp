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

namespace tarnwick {

inline constexpr std::chrono::seconds LULD_POLL_INTERVAL{1};

// The LULD WebSocket URL derived from the relay WebSocket URL; never fails.
[[nodiscard]] std::string luld_url_from_relay_url(std::string_view relay_url);

// Starts the LULD band feed task detached and returns its channel at once; never fails.
Receiver<LuldBand> spawn_luld_feed(std::string luld_url, std::string symbol,
                                   std::shared_ptr<std::atomic<bool>> luld_active,
                                   std::shared_ptr<std::atomic<bool>> show_luld,
                                   std::optional<std::string> api_key, ShutdownReceiver shutdown);

// The waits of the task; tests shorten them, the program keeps these values.
struct LuldTimings {
    std::chrono::steady_clock::duration poll_interval = LULD_POLL_INTERVAL;
    std::chrono::steady_clock::duration reconnect_delay = std::chrono::seconds(5);
};

// The LULD feed task body. `shown_url` is what the log lines name in place of the
// connection URL: the LULD URL without its api_key parameters. Must run on its own strand.
boost::asio::awaitable<void> luld_feed_task(std::string url, std::string shown_url,
                                            std::string symbol,
                                            std::shared_ptr<std::atomic<bool>> luld_active,
                                            std::shared_ptr<std::atomic<bool>> show_luld,
                                            Sender<LuldBand> bands, ShutdownReceiver shutdown,
                                            LuldTimings timings = {});

}  // namespace tarnwick
