// Placeholder relay clients: channels that stay empty and a connected flag that stays
// false, held until the run's shutdown. Replaced by the real QUIC and WebSocket clients.

#include <boost/asio/awaitable.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "relay/luld.hpp"
#include "relay/quic_client.hpp"
#include "relay/ws_client.hpp"

namespace tarnwick {

namespace {

// Holding the senders by value keeps the channels' sending side alive, so receivers see open,
// empty channels until shutdown.
boost::asio::awaitable<void> hold_until_shutdown(RelaySenders /*senders: kept open until shutdown*/, ShutdownReceiver shutdown) {
    co_await shutdown.wait_for_shutdown();
}

boost::asio::awaitable<void> hold_luld_until_shutdown(Sender<LuldBand> /*tx: kept open until shutdown*/, ShutdownReceiver shutdown) {
    co_await shutdown.wait_for_shutdown();
}

// `target` only picks the log target of the warning. The senders go to a detached task, and the
// caller gets only the receiving ends.
RelayChannels placeholder_relay(const char* target, ShutdownReceiver shutdown) {
    TW_WARN(target, "This relay transport is not available in this build yet");
    auto set = make_relay_channels();
    spawn(hold_until_shutdown(std::move(set.senders), std::move(shutdown)));
    return std::move(set.channels);
}

}  // namespace

// Every argument but shutdown is ignored.
RelayChannels spawn_quic_relay_client(std::string, std::string, std::optional<std::string>, bool,
                                      ShutdownReceiver shutdown) {
    return placeholder_relay("tarnwick::quic_client", std::move(shutdown));
}

std::string append_api_key(std::string_view url, const std::optional<std::string>& api_key) {
    std::string out(url);
    if (!api_key) return out;
    out += url.find('?') == std::string_view::npos ? "?api_key=" : "&api_key=";
    out += *api_key;
    return out;
}

RelayChannels spawn_ws_relay_client(std::string, std::string, std::optional<std::string>, bool,
                                    ShutdownReceiver shutdown) {
    return placeholder_relay("tarnwick::ws_client", std::move(shutdown));
}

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
    // The channel has the same capacity as the real feed's. Neither flag is touched, so
    // luld_active keeps whatever value the caller gave it.
    auto [tx, rx] = make_channel<LuldBand>(LULD_CHANNEL_CAPACITY);
    spawn(hold_luld_until_shutdown(std::move(tx), std::move(shutdown)));
    return std::move(rx);
}

}  // namespace tarnwick
