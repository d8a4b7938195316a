#include "feed/transport.hpp"

namespace tarnwick {

FeedTransport feed_transport(std::string_view protocol) {
    if (protocol == "quic") return FeedTransport::QuicRelay;
    if (protocol == "quic-tunnel") return FeedTransport::QuicTunnel;
    if (protocol == "direct") return FeedTransport::Direct;
    return FeedTransport::WebSocketRelay;
}

}  // namespace tarnwick
