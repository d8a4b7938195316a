#pragma once

// Framing of the TWS API socket protocol: a 4-byte big-endian payload length, then
// fields that each end in NUL.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::tws {

// The largest payload we accept; the gateway never sends more than 0xFFFFFF.
inline constexpr std::size_t MAX_FRAME_PAYLOAD = 16 * 1024 * 1024;
inline constexpr std::size_t FRAME_HEADER_SIZE = 4;

enum class FrameStatus {
    Incomplete,  // more bytes are needed
    Complete,    // `fields` holds the frame's fields
    Malformed,   // a whole frame that is not a list of NUL-terminated fields; skip `consumed`
    Oversized,   // the length prefix exceeds MAX_FRAME_PAYLOAD; the stream cannot go on
};

struct DecodedFrame {
    FrameStatus status = FrameStatus::Incomplete;
    // Bytes of the input that this frame takes (header included); 0 unless Complete or
    // Malformed.
    std::size_t consumed = 0;
    // The payload length read from the header, when the header was there.
    std::size_t payload_size = 0;
    // Views into the input buffer; valid while it is.
    std::vector<std::string_view> fields;
};

// Decodes the first frame at the start of `buffer`. Pure: no state, no allocation
// beyond the field list.
[[nodiscard]] DecodedFrame decode_frame(std::string_view buffer);

// "frame of N bytes refused", for a frame whose length prefix (the first bytes of
// `buffer`) says N, more than MAX_FRAME_PAYLOAD. When those bytes are printable text, the
// peer speaks another protocol (an HTTP server answers "HTTP"), and the text says what it
// sent, escaped.
[[nodiscard]] std::string refused_frame_text(std::string_view buffer, std::size_t payload_size);

// Appends one frame of `fields` to `out`.
void append_frame(std::string& out, std::span<const std::string> fields);
[[nodiscard]] std::string encode_frame(std::span<const std::string> fields);

}  // namespace tarnwick::tws
