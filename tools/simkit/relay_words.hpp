#pragma once

// The relay's words as the simulated peers read and write them. They are spelled here and
// not taken from the viewer, so that a peer notices a word the viewer gets wrong.

#include <string_view>

namespace tarnwick::simkit {

// Actions of the client's control lines and texts.
inline constexpr std::string_view kAuthAction = "auth";
inline constexpr std::string_view kSubscribeAction = "subscribe";
inline constexpr std::string_view kSubscribeLuldAction = "subscribe_luld";

// The envelope's keys in a relay frame's map.
inline constexpr std::string_view kSeqKey = "seq";
inline constexpr std::string_view kTypeKey = "type";

}  // namespace tarnwick::simkit
