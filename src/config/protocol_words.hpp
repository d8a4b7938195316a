#pragma once

// The protocol words that choose a feed run, as the command line, the settings file and the
// log spell them. Any other word runs the WebSocket relay feed.

#include <string_view>

namespace tarnwick::protocol_word {

inline constexpr std::string_view kQuic = "quic";
inline constexpr std::string_view kQuicTunnel = "quic-tunnel";
inline constexpr std::string_view kDirect = "direct";

}  // namespace tarnwick::protocol_word
