// Placeholder WebSocket relay client: channels that stay empty and a connected flag that stays false, held until the run's shutdown: replaced by the real client.

#include <boost/asio/awaitable.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "relay/ws_client.hpp"

namespace tarnwick {

namespace {

boost::asio::awaitable<void> hold_until_shutdown(RelaySenders /*kept open until shutdown*/,
                                                 ShutdownReceiver shutdown) {
    co_await shutdown.wait_for_shutdown();
}

}  // namespace

std::string append_api_key(std::string_view url, const std::optional<std::string>& api_key) {
    std::string out(url);
    if (!api_key) return out;
    out += url.find('?') == std::string_view::npos ? "?api_key=" : "&api_key=";
    out += *api_key;
    return out;
}

RelayChannels spawn_ws_relay_client(std::string, std::string, std::optional<std::string>, bool,
                                    ShutdownReceiver shutdown) {
    TW_WARN("tarnwick::ws_client", "The WebSocket relay client is not available in this build yet");
    auto set = make_relay_channels();
    spawn(hold_until_shutdown(std::move(set.senders), std::move(shutdown)));
    return std::move(set.channels);
}

}  // namespace tarnwick
