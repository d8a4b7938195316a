#pragma once

// The relay's words as the simulated peers read and write them. They are spelled here and
// not taken from the viewer, so that a peer notices a word the viewer gets wrong.

#include <string_view>

namespace tarnwick::simkit {

// Actions of the client's control lines and texts.
inline constexpr std::string_view kAuthAction = "auth";
inline constexpr std::string_view kSubscribeAction = "subscribe";
inline constexpr std::string_view kSubscribeLuldAction = "subscribe_luld";

// Members of the client's control lines and texts.
inline constexpr std::string_view kActionKey = "action";
inline constexpr std::string_view kSymbolKey = "symbol";
inline constexpr std::string_view kApiKeyKey = "api_key";

// The envelope's keys in a relay frame's map.
inline constexpr std::string_view kSeqKey = "seq";
inline constexpr std::string_view kTypeKey = "type";

// The relay's texts: their members and types.
inline constexpr std::string_view kDataKey = "data";
inline constexpr std::string_view kLimitUpKey = "limit_up";
inline constexpr std::string_view kLimitDownKey = "limit_down";
inline constexpr std::string_view kPingType = "Ping";
inline constexpr std::string_view kStatusType = "Status";
inline constexpr std::string_view kLuldType = "Luld";

// The reply line to an accepted auth line, on the relay's control stream and the tunnel's.
inline constexpr std::string_view kAuthOkReply = "{\"status\":\"ok\"}\n";

// The relay's WebSocket feeds.
inline constexpr std::string_view kL2FeedPath = "/api/ws/l2";
inline constexpr std::string_view kLuldFeedPath = "/api/ws/luld";

}  // namespace tarnwick::simkit
