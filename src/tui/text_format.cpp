/*
 * Text helpers for the display: price formatting, padding measured in UTF-8 code points rather
 * than bytes, joining pieces with one allocation, and trimming Unicode white space at both ends.
 * Padding and trimming decode through the utf8 helpers, so a multi-byte character counts as one.
 */
#include "tui/text_format.hpp"



#include <fmt/format.h>

#include "core/utf8.hpp"

namespace tarnwick {

std::string price_text(double price) {
    // NaN compares false and takes four decimals, as every other value below 1.
    return price >= 1.0 ? fmt::format("{:.2f}", price) : fmt::format("{:.4f}", price);
}

// E.g. "€5" is 4 bytes but 2 code points, so width 5 adds 3 spaces in front.
std::string pad_left(std::string_view text, std::size_t width) {
    const std::size_t n = utf8::code_point_count(text);
    // The ternary keeps the count from wrapping when the text is already wider than `width`.
    std::string out(n < width ? width - n : 0, ' ');
    out += text;
    return out;
}

std::string pad_right(std::string_view text, std::size_t width) {
    const std::size_t n = utf8::code_point_count(text);
    std::string out(text);
    if (n < width) out.append(width - n, ' ');
    return out;
}

std::string concat(std::initializer_list<std::string_view> pieces) {
    std::size_t n = 0;
    // Sizes are summed first so the single reserve covers every append below.
    for (auto p : pieces) n += p.size();
    std::string out;
    out.reserve(n);
    for (auto p : pieces) out += p;
    return out;
}

namespace {

// The code points listed match the Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

std::string trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        std::size_t pos = begin;
        // next_code_point advances pos past one decoded code point; begin moves only past white
        // space.
        if (!is_white_space(utf8::next_code_point(text, pos))) break;
        begin = pos;
    }
    while (end > begin) {
        std::size_t start = end - 1;
        // Steps back over continuation bytes to the lead byte of the last code point, never below
        // begin.
        while (start > begin && utf8::is_continuation(static_cast<unsigned char>(text[start])))
            --start;
        std::size_t pos = start;
        // If decoding from that lead byte does not end exactly at `end`, the tail is not one whole
        // code point and trimming stops there.
        if (!is_white_space(utf8::next_code_point(text, pos)) || pos != end) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

}  // namespace tarnwick
