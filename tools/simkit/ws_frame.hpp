#pragma once

// WebSocket framing for peers that write below the WebSocket library, to put many
// messages on the wire in one write.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::simkit {

// Appends one unfragmented, unmasked binary message (as a server sends it) to `wire`.
void append_binary_frame(std::string& wire, std::string_view payload);

inline void append_binary_frame(std::string& wire, std::span<const std::uint8_t> payload) {
    append_binary_frame(
        wire, std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

}  // namespace tarnwick::simkit
