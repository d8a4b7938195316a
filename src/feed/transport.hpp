#pragma once

// The feed run a protocol word chooses.

#include <string_view>

namespace tarnwick {

enum class FeedTransport { QuicRelay, WebSocketRelay, Direct, QuicTunnel };

// Compared as a whole word, byte for byte and case-sensitively: "quic", "quic-tunnel" and
// "direct" choose their runs; "ws", the empty word and every other word the WebSocket relay.
[[nodiscard]] FeedTransport feed_transport(std::string_view protocol);

}  // namespace tarnwick
