#include "market/utf8.hpp"

#include <fmt/format.h>

namespace tarnwick::utf8 {

namespace {

bool is_continuation(std::uint8_t b) {
    return (b & 0xC0) == 0x80;
}

// Width of a sequence by its first byte; 0 for a byte that cannot start one.
int sequence_width(std::uint8_t first) {
    if (first < 0x80) return 1;
    if (first < 0xC2) return 0;
    if (first < 0xE0) return 2;
    if (first < 0xF0) return 3;
    if (first < 0xF5) return 4;
    return 0;
}

// Allowed range of the second byte after a 3- or 4-byte lead (excludes overlong forms,
// surrogates and code points above U+10FFFF).
bool second_byte_ok(std::uint8_t first, std::uint8_t second) {
    switch (first) {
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

std::optional<Utf8Fault> validate(std::span<const std::uint8_t> bytes) noexcept {
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // ASCII runs are the common case.
        while (i + 8 <= n) {
            std::uint64_t word = 0;
            for (int k = 0; k < 8; ++k) word |= static_cast<std::uint64_t>(bytes[i + k]) << (8 * k);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        const std::uint8_t first = bytes[i];
        if (first < 0x80) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        const int width = sequence_width(first);
        if (width == 0) return Utf8Fault{start, 1};
        // The bytes present are checked one by one; running out before a bad byte shows up
        // makes the sequence incomplete.
        for (int k = 1; k < width; ++k) {
            if (start + k >= n) return Utf8Fault{start, std::nullopt};
            const std::uint8_t b = bytes[start + k];
            const bool ok = k == 1 ? second_byte_ok(first, b) : is_continuation(b);
            if (!ok) return Utf8Fault{start, static_cast<std::size_t>(k)};
        }
        i = start + static_cast<std::size_t>(width);
    }
    return std::nullopt;
}

std::string describe(const Utf8Fault& fault) {
    if (fault.error_len) {
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *fault.error_len,
                           fault.valid_up_to);
    }
    return fmt::format("incomplete utf-8 byte sequence from index {}", fault.valid_up_to);
}

std::string lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const auto fault = validate(bytes);
        const std::size_t good = fault ? fault->valid_up_to : bytes.size();
        out.append(reinterpret_cast<const char*>(bytes.data()), good);
        if (!fault) break;
        out += "\xEF\xBF\xBD";
        bytes = bytes.subspan(good + fault->error_len.value_or(bytes.size() - good));
    }
    return out;
}

}  // namespace tarnwick::utf8
