/*
 * Turns the protocol word into the feed run's transport by checking three known words in turn,
 * with the WebSocket relay as the catch-all.
 */
#include "feed/transport.hpp"

#include "config/protocol_words.hpp"

namespace tarnwick {

FeedTransport feed_transport(std::string_view protocol) {
    if (protocol == protocol_word::kQuic) return FeedTransport::QuicRelay;
    if (protocol == protocol_word::kQuicTunnel) return FeedTransport::QuicTunnel;
    if (protocol == protocol_word::kDirect) return FeedTransport::Direct;
    return FeedTransport::WebSocketRelay;
}

}  // namespace tarnwick
