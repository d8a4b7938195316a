/*
 * Wraps the core UTF-8 decoder and encoder for terminal text, and measures how many cells a code
 * point takes. A malformed or truncated sequence becomes U+FFFD and only its first byte is
 * consumed, so counting treats each stray byte as one character. A width comes from an ASCII fast
 * path, then a control test, then two sorted range tables searched by binary search, zero-width
 * before wide.
 */
#include "term/utf8.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/utf8.hpp"

namespace tarnwick::term {

char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept {
    const utf8::Step step = utf8::decode(text, pos);
    // A failed decode consumes exactly one byte, so the caller resumes at the next byte and each
    // stray byte maps to one replacement character.
    if (step.status != utf8::Status::Ok) {
        ++pos;
        return REPLACEMENT_CHAR;
    }
    pos += step.length;
    return step.code_point;
}

void append_utf8(std::string& out, char32_t c) {
    utf8::append(out, c);
}

std::string to_utf8(char32_t c) {
    std::string s;
    append_utf8(s, c);
    return s;
}

void pop_last_char(std::string& text) {
    if (text.empty()) return;
    std::size_t i = text.size() - 1;
    // Step back over continuation bytes, but never more than a code point's length.
    while (i > 0 && text.size() - i < 4 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
        --i;
    // Erasing from i removes the lead byte found and its continuations: for text ending C3 A9, i
    // stops on C3 and both bytes go; the loop bound keeps this to four bytes at most.
    text.erase(i);
}

std::size_t code_point_count(std::string_view text) noexcept {
    std::size_t n = 0;
    // Malformed bytes count one each, as next_code_point skips them one at a time.
    for (std::size_t pos = 0; pos < text.size(); ++n) next_code_point(text, pos);
    return n;
}

namespace {

using Range = std::pair<char32_t, char32_t>;

// Combining marks and format characters (general categories Mn, Me, Cf), main blocks.
constexpr std::array ZERO_WIDTH{
    Range{0x0300, 0x036F}, Range{0x0483, 0x0489}, Range{0x0591, 0x05BD},   Range{0x05BF, 0x05BF},
    Range{0x05C1, 0x05C2}, Range{0x05C4, 0x05C5}, Range{0x05C7, 0x05C7},   Range{0x0610, 0x061A},
    Range{0x064B, 0x065F}, Range{0x0670, 0x0670}, Range{0x06D6, 0x06DC},   Range{0x06DF, 0x06E4},
    Range{0x06E7, 0x06E8}, Range{0x06EA, 0x06ED}, Range{0x0711, 0x0711},   Range{0x0730, 0x074A},
    Range{0x07A6, 0x07B0}, Range{0x0901, 0x0902}, Range{0x093C, 0x093C},   Range{0x0941, 0x0948},
    Range{0x094D, 0x094D}, Range{0x0951, 0x0957}, Range{0x0E31, 0x0E31},   Range{0x0E34, 0x0E3A},
    Range{0x0E47, 0x0E4E}, Range{0x1AB0, 0x1AFF}, Range{0x1DC0, 0x1DFF},   Range{0x200B, 0x200F},
    Range{0x202A, 0x202E}, Range{0x2060, 0x2064}, Range{0x20D0, 0x20FF},   Range{0xFE00, 0xFE0F},
    Range{0xFE20, 0xFE2F}, Range{0xFEFF, 0xFEFF}, Range{0xE0001, 0xE007F}, Range{0xE0100, 0xE01EF},
};

// East Asian Wide and Fullwidth, plus the emoji blocks terminals draw two cells wide.
constexpr std::array WIDE{
    Range{0x1100, 0x115F},   Range{0x231A, 0x231B},   Range{0x2329, 0x232A},
    Range{0x23E9, 0x23EC},   Range{0x23F0, 0x23F0},   Range{0x23F3, 0x23F3},
    Range{0x25FD, 0x25FE},   Range{0x2614, 0x2615},   Range{0x2648, 0x2653},
    Range{0x267F, 0x267F},   Range{0x2693, 0x2693},   Range{0x26A1, 0x26A1},
    Range{0x26AA, 0x26AB},   Range{0x26BD, 0x26BE},   Range{0x26C4, 0x26C5},
    Range{0x26CE, 0x26CE},   Range{0x26D4, 0x26D4},   Range{0x26EA, 0x26EA},
    Range{0x26F2, 0x26F3},   Range{0x26F5, 0x26F5},   Range{0x26FA, 0x26FA},
    Range{0x26FD, 0x26FD},   Range{0x2705, 0x2705},   Range{0x270A, 0x270B},
    Range{0x2728, 0x2728},   Range{0x274C, 0x274C},   Range{0x274E, 0x274E},
    Range{0x2753, 0x2755},   Range{0x2757, 0x2757},   Range{0x2795, 0x2797},
    Range{0x27B0, 0x27B0},   Range{0x27BF, 0x27BF},   Range{0x2B1B, 0x2B1C},
    Range{0x2B50, 0x2B50},   Range{0x2B55, 0x2B55},   Range{0x2E80, 0x303E},
    Range{0x3041, 0x33FF},   Range{0x3400, 0x4DBF},   Range{0x4E00, 0x9FFF},
    Range{0xA000, 0xA4CF},   Range{0xA960, 0xA97F},   Range{0xAC00, 0xD7A3},
    Range{0xF900, 0xFAFF},   Range{0xFE10, 0xFE19},   Range{0xFE30, 0xFE6F},
    Range{0xFF00, 0xFF60},   Range{0xFFE0, 0xFFE6},   Range{0x16FE0, 0x18AFF},
    Range{0x1B000, 0x1B2FF}, Range{0x1F004, 0x1F004}, Range{0x1F0CF, 0x1F0CF},
    Range{0x1F18E, 0x1F18E}, Range{0x1F191, 0x1F19A}, Range{0x1F200, 0x1F251},
    Range{0x1F300, 0x1F64F}, Range{0x1F680, 0x1F6FF}, Range{0x1F900, 0x1F9FF},
    Range{0x1FA70, 0x1FAFF}, Range{0x20000, 0x2FFFD}, Range{0x30000, 0x3FFFD},
};

// Binary search over ranges sorted by first and not overlapping: upper_bound finds the first range
// starting above c, and c is inside only if the range before it reaches c. For 0x0301 that is the
// range 0x0300 to 0x036F; for 0x0400 the same range ends too early, so the result is false.
template <std::size_t N>
bool in_ranges(const std::array<Range, N>& ranges, char32_t c) noexcept {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                               [](char32_t v, const Range& r) { return v < r.first; });
    return it != ranges.begin() && c <= std::prev(it)->second;
}

}  // namespace

bool is_control(char32_t c) noexcept {
    // C0 controls below 0x20, DEL, and the C1 block 0x80 to 0x9F.
    return c < 0x20 || (c >= 0x7F && c < 0xA0);
}

int char_width(char32_t c) noexcept {
    // ASCII fast path: 0x20 to 0x7E take one cell with no table search; 0x7F falls through to
    // is_control.
    if (c < 0x7F) return c < 0x20 ? 0 : 1;
    if (is_control(c)) return 0;
    // Zero-width is tested before wide, so a code point listed in both tables would count 0.
    if (in_ranges(ZERO_WIDTH, c)) return 0;
    if (in_ranges(WIDE, c)) return 2;
    return 1;
}

}  // namespace tarnwick::term
