#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/upper.hpp"

namespace tarnwick {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<char32_t> term_code_points(const std::string& s) {
    std::vector<char32_t> out;
    for (std::size_t pos = 0; pos < s.size();) out.push_back(utf8::next_code_point(s, pos));
    return out;
}

constexpr char32_t R = utf8::REPLACEMENT;
const std::string FFFD = "\xef\xbf\xbd";

// Every layer that reads UTF-8, over the same tricky inputs: peer text validation (with
// its fault position and length), lossy text, the cell grid's code points, the symbol's
// upper-casing (which keeps bad bytes) and the command line's check.
TEST(Utf8Callers, AgreeOnTrickyInputs) {
    struct Case {
        std::string text;
        std::optional<utf8::Fault> fault;
        std::string lossy;
        std::vector<char32_t> code_points;
        std::string upper;
    };
    const std::optional<utf8::Fault> valid;
    const Case cases[] = {
        {"a\xc3\xa9", valid, "a\xc3\xa9", {'a', 0xE9}, "A\xc3\x89"},
        {"\xf0\x90\x90\xa8", valid, "\xf0\x90\x90\xa8", {0x10428}, "\xf0\x90\x90\x80"},
        {"\xf0\x9f\x98\x80z", valid, "\xf0\x9f\x98\x80z", {0x1F600, 'z'}, "\xf0\x9f\x98\x80Z"},
        // overlong forms
        {"\xc0\xaf"
         "b",
         utf8::Fault{0, 1},
         FFFD + FFFD + "b",
         {R, R, 'b'},
         "\xc0\xaf"
         "B"},
        {"\xe0\x80\xaf", utf8::Fault{0, 1}, FFFD + FFFD + FFFD, {R, R, R}, "\xe0\x80\xaf"},
        // a surrogate and a value above U+10FFFF
        {"x\xed\xa0\x80",
         utf8::Fault{1, 1},
         "x" + FFFD + FFFD + FFFD,
         {'x', R, R, R},
         "X\xed\xa0\x80"},
        {"\xf4\x90\x80\x80",
         utf8::Fault{0, 1},
         FFFD + FFFD + FFFD + FFFD,
         {R, R, R, R},
         "\xf4\x90\x80\x80"},
        {"\xf5\x80", utf8::Fault{0, 1}, FFFD + FFFD, {R, R}, "\xf5\x80"},
        // truncated: at the end of the text, and broken off by another character
        {"x\xe2\x82", utf8::Fault{1, std::nullopt}, "x" + FFFD, {'x', R, R}, "X\xe2\x82"},
        {"\xf0\x9f\x98", utf8::Fault{0, std::nullopt}, FFFD, {R, R, R}, "\xf0\x9f\x98"},
        {"\xe2\x82x", utf8::Fault{0, 2}, FFFD + "x", {R, R, 'x'}, "\xe2\x82X"},
        {"\x80q", utf8::Fault{0, 1}, FFFD + "q", {R, 'q'}, "\x80Q"},
    };
    for (const auto& c : cases) {
        const auto fault = utf8::first_fault(bytes_of(c.text));
        ASSERT_EQ(fault.has_value(), c.fault.has_value()) << c.text;
        if (fault) {
            EXPECT_EQ(fault->valid_up_to, c.fault->valid_up_to) << c.text;
            EXPECT_EQ(fault->error_len, c.fault->error_len) << c.text;
        }
        EXPECT_EQ(utf8::lossy(bytes_of(c.text)), c.lossy) << c.text;
        EXPECT_EQ(term_code_points(c.text), c.code_points) << c.text;
        EXPECT_EQ(utf8::code_point_count(c.text), c.code_points.size()) << c.text;
        EXPECT_EQ(to_upper_full(c.text), c.upper) << c.text;
        EXPECT_EQ(utf8::is_valid(c.text), !c.fault.has_value()) << c.text;
    }
}

// The encoder at each length's bounds, and the code points no UTF-8 text can hold.
TEST(Utf8Writing, EachLengthAndTheValuesThatHaveNoForm) {
    const std::pair<char32_t, std::string> cases[] = {
        {0x00, std::string(1, '\0')},
        {0x7F, "\x7f"},
        {0x80, "\xc2\x80"},
        {0x7FF, "\xdf\xbf"},
        {0x800, "\xe0\xa0\x80"},
        {0xFFFF, "\xef\xbf\xbf"},
        {0x10000, "\xf0\x90\x80\x80"},
        {0x10FFFF, "\xf4\x8f\xbf\xbf"},
        {0xD7FF, "\xed\x9f\xbf"},
        {0xE000, "\xee\x80\x80"},
        // surrogates and values past U+10FFFF
        {0xD800, FFFD},
        {0xDFFF, FFFD},
        {0x110000, FFFD},
        {0xFFFFFFFF, FFFD},
    };
    for (const auto& [c, bytes] : cases) {
        std::string appended = "x";
        utf8::append(appended, c);
        EXPECT_EQ(appended, "x" + bytes) << std::hex << static_cast<std::uint32_t>(c);
        std::array<char, utf8::kMaxLength> out{};
        const std::size_t n = utf8::encode(c, out);
        EXPECT_EQ(std::string(out.data(), n), bytes) << std::hex << static_cast<std::uint32_t>(c);
        // What is written reads back as itself, or as U+FFFD where there was no form.
        std::size_t pos = 0;
        const char32_t back = utf8::next_code_point(bytes, pos);
        EXPECT_EQ(back, bytes == FFFD ? R : c) << std::hex << static_cast<std::uint32_t>(c);
        EXPECT_EQ(pos, bytes.size());
    }
}

// Backspace in a text field: one whole character, however long, and never more than one
// character's bytes when the text holds stray continuation bytes.
TEST(Utf8Writing, PopLastCharRemovesOneCharacter) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"a", ""},
        {"ab", "a"},
        {"a\xc3\xa9", "a"},
        {"a\xe2\x80\x94", "a"},
        {"a\xf0\x9f\x98\x80", "a"},
        {"abc\xe2\x82", "abc"},  // a cut sequence goes whole
        {"\x80\x80\x80\x80\x80", "\x80"},
        {"ab\x80", "a"},  // a stray byte goes with the character before it
        {"\x80", ""},
    };
    for (const auto& [text, left] : cases) {
        std::string t = text;
        utf8::pop_last_char(t);
        EXPECT_EQ(t, left) << text;
    }
}

}  // namespace
}  // namespace tarnwick
