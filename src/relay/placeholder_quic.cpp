// Placeholder QUIC relay client: channels that stay empty and a connected flag that stays false, held until the run's shutdown: replaced by the real client.

#include <boost/asio/awaitable.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "relay/quic_client.hpp"

namespace tarnwick {

namespace {

boost::asio::awaitable<void> hold_until_shutdown(RelaySenders /*kept open until shutdown*/,
                                                 ShutdownReceiver shutdown) {
    co_await shutdown.wait_for_shutdown();
}

}  // namespace

RelayChannels spawn_quic_relay_client(std::string, std::string, std::optional<std::string>, bool,
                                      ShutdownReceiver shutdown) {
    TW_WARN("tarnwick::quic_client", "The QUIC relay client is not available in this build yet");
    auto set = make_relay_channels();
    spawn(hold_until_shutdown(std::move(set.senders), std::move(shutdown)));
    return std::move(set.channels);
}

}  // namespace tarnwick
