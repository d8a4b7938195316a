/*
 * Reads and writes frames: a four-byte big-endian length, then fields that each end in NUL.
 * decode_frame works on whatever bytes have arrived and reports how many the frame took, so the
 * caller can drop them and call again. The fields it returns are views into the caller's buffer.
 * append_frame writes the same layout.
 */
#include "tws/frame.hpp"

#include <algorithm>

namespace tarnwick::tws {

DecodedFrame decode_frame(std::string_view buffer) {
    DecodedFrame frame;
    if (buffer.size() < FRAME_HEADER_SIZE) return frame;
    std::size_t length = 0;
    for (std::size_t i = 0; i < FRAME_HEADER_SIZE; ++i)
        length = (length << 8) | static_cast<unsigned char>(buffer[i]);
    frame.payload_size = length;
    // Checked before waiting for the body, so a huge prefix is refused without buffering it.
    if (length > MAX_FRAME_PAYLOAD) {
        frame.status = FrameStatus::Oversized;
        return frame;
    }
    if (buffer.size() - FRAME_HEADER_SIZE < length) return frame;
    // Set before the NUL check, so a Malformed frame can still be skipped.
    frame.consumed = FRAME_HEADER_SIZE + length;
    std::string_view payload = buffer.substr(FRAME_HEADER_SIZE, length);
    // Every field ends in NUL, so a well-formed payload is non-empty and ends in NUL.
    if (payload.empty() || payload.back() != '\0') {
        frame.status = FrameStatus::Malformed;
        return frame;
    }
    std::size_t start = 0;
    while (start < payload.size()) {
        std::size_t end = payload.find('\0', start);
        // Each NUL ends one field, so the payload "a\0\0" gives "a" and an empty field. Because
        // the payload ends in NUL, find never returns npos inside this loop.
        frame.fields.push_back(payload.substr(start, end - start));
        start = end + 1;
    }
    frame.status = FrameStatus::Complete;
    return frame;
}

std::string refused_frame_text(std::string_view buffer, std::size_t payload_size) {
    std::string text = "frame of " + std::to_string(payload_size) + " bytes refused";
    const std::string_view prefix = buffer.substr(0, std::min(buffer.size(), FRAME_HEADER_SIZE));
    const bool printable = prefix.size() == FRAME_HEADER_SIZE &&
                           std::ranges::all_of(prefix, [](char c) { return c >= ' ' && c <= '~'; });
    if (!printable) return text;
    text += ": the peer sent \"";
    for (char c : prefix) {
        // No quote or backslash of the peer's can end the quoted text or bend it.
        if (c == '"' || c == '\\') text.push_back('\\');
        text.push_back(c);
    }
    text += "\" and is not a TWS API server";
    return text;
}

void append_frame(std::string& out, std::span<const std::string> fields) {
    std::size_t length = 0;
    // Each field counts one extra byte for its NUL: {"71", "2"} gives 5.
    for (const auto& f : fields) length += f.size() + 1;
    out.push_back(static_cast<char>((length >> 24) & 0xFF));
    out.push_back(static_cast<char>((length >> 16) & 0xFF));
    out.push_back(static_cast<char>((length >> 8) & 0xFF));
    out.push_back(static_cast<char>(length & 0xFF));
    for (const auto& f : fields) {
        out.append(f);
        out.push_back('\0');
    }
}

std::string encode_frame(std::span<const std::string> fields) {
    std::string out;
    append_frame(out, fields);
    return out;
}

}  // namespace tarnwick::tws
