#pragma once

// The log targets: one per module that logs, named as the log filter's directives match
// them. The tws client is a library of its own, so its target stays outside "tarnwick".

namespace tarnwick::log_target {

inline constexpr const char* kApp = "tarnwick_tui";
inline constexpr const char* kQuicClient = "tarnwick::quic_client";
inline constexpr const char* kWsClient = "tarnwick::ws_client";
inline constexpr const char* kLuld = "tarnwick::luld";
inline constexpr const char* kIbkr = "tarnwick::ibkr";
inline constexpr const char* kIbkrClient = "tarnwick::ibkr_client";
inline constexpr const char* kTunnelClient = "tarnwick::tunnel_client";
inline constexpr const char* kTwsApi = "tws_api";

}  // namespace tarnwick::log_target
