#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/cli.hpp"
#include "core/upper.hpp"
#include "market/utf8.hpp"
#include "term/utf8.hpp"

namespace tarnwick {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<char32_t> term_code_points(const std::string& s) {
    std::vector<char32_t> out;
    for (std::size_t pos = 0; pos < s.size();) out.push_back(term::next_code_point(s, pos));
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
        EXPECT_EQ(to_upper_full(c.text), c.upper) << c.text;
        EXPECT_EQ(cli::is_valid_utf8(c.text), !c.fault.has_value()) << c.text;
    }
}

}  // namespace
}  // namespace tarnwick
