#pragma once

// The actions the viewer asks of the relay, the same over a QUIC control stream and a
// WebSocket text.

#include <string_view>

namespace tarnwick {

inline constexpr std::string_view kAuthAction = "auth";
inline constexpr std::string_view kSubscribeAction = "subscribe";
inline constexpr std::string_view kSubscribeLuldAction = "subscribe_luld";

}  // namespace tarnwick
