/*
 * Each reader here goes through decode. first_fault scans for the first bad sequence, skipping
 * ASCII eight bytes at a time. next_code_point and code_point_count turn each byte of a bad
 * sequence into its own U+FFFD, while lossy turns each bad sequence into a single U+FFFD. append
 * and pop_last_char write and remove whole characters.
 */
#include "core/utf8.hpp"

#include <array>

#include <fmt/format.h>

namespace tarnwick::utf8 {

namespace {

// The second byte's range after a 3- or 4-byte lead: this is what rules out overlong
// forms, surrogates and code points above U+10FFFF.
bool second_byte_ok(unsigned char lead, unsigned char second) noexcept {
    // E0 80 would be an overlong form, ED A0 a surrogate and F4 90 a value above U+10FFFF; each of
    // these is refused here.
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
    // C0 and C1 are left out because they can only start overlong two-byte forms; F5 and above
    // would exceed U+10FFFF.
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
        // k is the number of bytes present, so E2 82 at the end of the text gives Truncated with
        // length 2.
        if (pos + k >= text.size()) return {REPLACEMENT, k, Status::Truncated};
        const unsigned char b = byte(pos + k);
        if (!(k == 1 ? second_byte_ok(lead, b) : is_continuation(b)))
            return {REPLACEMENT, k, Status::Invalid};
        // For E2 82 AC: cp starts at 0x2, becomes 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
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
            // The mask tests the top bit of each byte; any non-ASCII byte sends the whole word to
            // decode below.
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        const Step step = decode(text, i);
        if (step.status == Status::Invalid) return Fault{i, step.length};
        // Truncated arises only at the end of the text, so no error length is given.
        if (step.status == Status::Truncated) return Fault{i, std::nullopt};
        i += step.length;
    }
    return std::nullopt;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept {
    const Step step = decode(text, pos);
    if (step.status != Status::Ok) {
        // Moves a single byte so the next call looks again at the byte that broke the sequence: E2
        // 41 reads as U+FFFD, then 'A'.
        ++pos;
        return REPLACEMENT;
    }
    pos += step.length;
    return step.code_point;
}

std::size_t code_point_count(std::string_view text) noexcept {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) next_code_point(text, pos);
    return n;
}

std::string describe(const Fault& fault) {
    if (fault.error_len) {
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *fault.error_len,
                           fault.valid_up_to);
    }
    return fmt::format("incomplete utf-8 byte sequence from index {}", fault.valid_up_to);
}

std::string lossy(std::span<const std::uint8_t> bytes) {
    std::string_view rest(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string out;
    out.reserve(rest.size());
    while (!rest.empty()) {
        const auto fault = first_fault(rest);
        const std::size_t good = fault ? fault->valid_up_to : rest.size();
        out.append(rest.substr(0, good));
        if (!fault) break;
        // One U+FFFD per bad sequence; a cut sequence at the end is one as well.
        append(out, REPLACEMENT);
        // Invalid: error_len excludes the bad byte, which is examined again next round. Truncated:
        // the rest is dropped, so "A" E2 82 becomes "A" and one U+FFFD.
        rest.remove_prefix(good + fault->error_len.value_or(rest.size() - good));
    }
    return out;
}

void append(std::string& out, char32_t c) {
    std::array<char, kMaxLength> bytes{};
    out.append(bytes.data(), encode(c, bytes));
}

void pop_last_char(std::string& text) {
    if (text.empty()) return;
    std::size_t i = text.size() - 1;
    // Step back over continuation bytes, but never more than a code point's length.
    while (i > 0 && text.size() - i < kMaxLength &&
           is_continuation(static_cast<unsigned char>(text[i])))
        --i;
    text.erase(i);
}

}  // namespace tarnwick::utf8
