#include "core/utf8.hpp"

namespace tarnwick::utf8 {

namespace {

bool is_continuation(unsigned char b) noexcept {
    return (b & 0xC0) == 0x80;
}

// The second byte's range after a 3- or 4-byte lead: this is what rules out overlong
// forms, surrogates and code points above U+10FFFF.
bool second_byte_ok(unsigned char lead, unsigned char second) noexcept {
    switch (lead) {
        case 0xE0:
            return second >= 0xA0 && second <= 0xBF;
        case 0xED:
            return second >= 0x80 && second <= 0x9F;
        case 0xF0:
            return second >= 0x90 && second <= 0xBF;
        case 0xF4:
            return second >= 0x80 && second <= 0x8F;
        default:
            return is_continuation(second);
    }
}

}  // namespace

Step decode(std::string_view text, std::size_t pos) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) return {lead, 1, Status::Ok};
    std::uint8_t width = 0;
    char32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        width = 2, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        width = 3, cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        width = 4, cp = lead & 0x07;
    } else {
        return {REPLACEMENT, 1, Status::Invalid};
    }
    for (std::uint8_t k = 1; k < width; ++k) {
        if (pos + k >= text.size()) return {REPLACEMENT, k, Status::Truncated};
        const unsigned char b = byte(pos + k);
        if (!(k == 1 ? second_byte_ok(lead, b) : is_continuation(b)))
            return {REPLACEMENT, k, Status::Invalid};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, width, Status::Ok};
}

std::optional<Fault> first_fault(std::string_view text) noexcept {
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // ASCII runs are the common case: eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t word = 0;
            for (int k = 0; k < 8; ++k)
                word |= static_cast<std::uint64_t>(static_cast<unsigned char>(text[i + k]))
                        << (8 * k);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        const Step step = decode(text, i);
        if (step.status == Status::Invalid) return Fault{i, step.length};
        if (step.status == Status::Truncated) return Fault{i, std::nullopt};
        i += step.length;
    }
    return std::nullopt;
}

void append(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = REPLACEMENT;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace tarnwick::utf8
