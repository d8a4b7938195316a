/*
 * Appends one server-side WebSocket frame: FIN with the binary opcode, no mask bit, then a 7-, 16-
 * or 64-bit big-endian length, then the payload.
 */
#include "simkit/ws_frame.hpp"

namespace tarnwick::simkit {

void append_binary_frame(std::string& wire, std::string_view payload) {
    const std::size_t n = payload.size();
    wire.push_back(static_cast<char>(0x82));
    if (n < 126) {
        wire.push_back(static_cast<char>(n));
    } else if (n <= 0xffff) {
        // A 300-byte payload gets the 126 marker, then 0x01 0x2c.
        wire.push_back(static_cast<char>(126));
        wire.push_back(static_cast<char>(n >> 8));
        wire.push_back(static_cast<char>(n & 0xff));
    } else {
        wire.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            wire.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xff));
    }
    wire.append(payload);
}

}  // namespace tarnwick::simkit
