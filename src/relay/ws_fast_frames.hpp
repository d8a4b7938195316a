#pragma once

// The WebSocket frame headers the read buffer below Beast looks at: where a frame ends, and
// whether it is a plain data frame the reader may take without Beast. Beast still judges
// every other frame itself.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tarnwick::ws_detail {

struct WsFrameHead {
    std::size_t header_bytes = 0;
    std::uint64_t payload_bytes = 0;
    // FIN, no reserved bits, opcode binary, not masked, length in its shortest form.
    bool plain_binary = false;

    // Header and payload together, held at 2^64 - 1: a length near 2^64 would otherwise
    // wrap to a frame that ends within its own header. No frame gets that far anyway.
    [[nodiscard]] std::uint64_t frame_bytes() const {
        const std::uint64_t most = ~std::uint64_t{0} - header_bytes;
        return header_bytes + (payload_bytes < most ? payload_bytes : most);
    }
};

// The header at `data`, or none while fewer bytes than the whole header are there. The
// length fields are read as they are, valid or not: the frame's end is where Beast would
// look for the next one. Beast refuses a length not in its shortest form, but not one with
// the top bit of the 64-bit field set: that fails only against read_message_max.
inline std::optional<WsFrameHead> parse_frame_head(const unsigned char* data, std::size_t size) {
    if (size < 2) return std::nullopt;
    const unsigned len7 = data[1] & 0x7fu;
    const bool masked = (data[1] & 0x80u) != 0;
    WsFrameHead head;
    head.header_bytes = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked ? 4 : 0);
    if (size < head.header_bytes) return std::nullopt;
    bool minimal = true;
    if (len7 == 126) {
        head.payload_bytes = (std::uint64_t{data[2]} << 8) | data[3];
        minimal = head.payload_bytes >= 126;
    } else if (len7 == 127) {
        std::uint64_t len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | data[2 + i];
        head.payload_bytes = len;
        minimal = len >= 65536 && (len >> 63) == 0;
    } else {
        head.payload_bytes = len7;
    }
    head.plain_binary = data[0] == 0x82 && !masked && minimal;
    return head;
}

}  // namespace tarnwick::ws_detail
