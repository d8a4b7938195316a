// Placeholder LULD band feed: a channel that stays empty until the run's shutdown: replaced by the real client.

#include <boost/asio/awaitable.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "feed/channels.hpp"
#include "relay/luld.hpp"

namespace tarnwick {

namespace {

boost::asio::awaitable<void> hold_until_shutdown(Sender<LuldBand> /*kept open until shutdown*/,
                                                 ShutdownReceiver shutdown) {
    co_await shutdown.wait_for_shutdown();
}

}  // namespace

std::string luld_url_from_relay_url(std::string_view relay_url) {
    std::string url(relay_url);
    if (url.ends_with("/api/ws/l2")) return url.substr(0, url.size() - 10) + "/api/ws/luld";
    if (url.ends_with("/l2")) return url.substr(0, url.size() - 3) + "/luld";
    while (url.ends_with('/')) url.pop_back();
    return url + "/api/ws/luld";
}

Receiver<LuldBand> spawn_luld_feed(std::string, std::string, std::shared_ptr<std::atomic<bool>>,
                                   std::shared_ptr<std::atomic<bool>>, std::optional<std::string>,
                                   ShutdownReceiver shutdown) {
    TW_WARN("tarnwick::luld", "The LULD band feed is not available in this build yet");
    auto [tx, rx] = make_channel<LuldBand>(LULD_CHANNEL_CAPACITY);
    spawn(hold_until_shutdown(std::move(tx), std::move(shutdown)));
    return std::move(rx);
}

}  // namespace tarnwick
