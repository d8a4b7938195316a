#pragma once

// The relay's JSON words as the viewer writes and reads them: the actions it asks of the
// relay (the same over a QUIC control stream and a WebSocket text), the members of those
// lines and of the relay's texts, and the paths of the relay's WebSocket feeds.

#include <string_view>

namespace tarnwick {

inline constexpr std::string_view kAuthAction = "auth";
inline constexpr std::string_view kSubscribeAction = "subscribe";
inline constexpr std::string_view kSubscribeLuldAction = "subscribe_luld";
inline constexpr std::string_view kPongAction = "pong";

// Members of the viewer's lines and texts.
inline constexpr std::string_view kActionKey = "action";
inline constexpr std::string_view kSymbolKey = "symbol";
// Also the name of the URL query parameter that carries the key.
inline constexpr std::string_view kApiKeyKey = "api_key";

// Members of the relay's texts, and the types the viewer acts on.
inline constexpr std::string_view kTypeKey = "type";
inline constexpr std::string_view kDataKey = "data";
inline constexpr std::string_view kLimitUpKey = "limit_up";
inline constexpr std::string_view kLimitDownKey = "limit_down";
inline constexpr std::string_view kPingType = "Ping";
inline constexpr std::string_view kStatusType = "Status";
inline constexpr std::string_view kLuldType = "Luld";

// The status word of an accepted auth line, looked for with its quotes anywhere in the
// reply (the relay's control stream and the tunnel alike).
inline constexpr std::string_view kAuthOkToken = "\"ok\"";

// The relay's WebSocket feeds: Level II frames, and the LULD bands beside them.
inline constexpr std::string_view kL2FeedPath = "/api/ws/l2";
inline constexpr std::string_view kLuldFeedPath = "/api/ws/luld";

}  // namespace tarnwick
