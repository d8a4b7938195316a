/*
 * Checks escape_controls and needs_escaping against one table. Control bytes, C1 and bidirectional
 * override characters and bytes that are not UTF-8 are written as escapes, while printable text,
 * including non-ASCII, is left as it is. Newlines::Keep differs from Newlines::Escape only in
 * keeping line feeds raw. needs_escaping must agree with whether escaping changes the text.
 */
#include "core/escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick {
namespace {

TEST(EscapeControls, ShowsControlsAndKeepsPrintableText) {
    struct Case {
        std::string text;
        std::string one_line;  // Newlines::Escape
        std::string laid_out;  // Newlines::Keep
    };
    const Case cases[] = {
        {"plain text, 100% ASCII \\x1b", "plain text, 100% ASCII \\x1b",
         "plain text, 100% ASCII \\x1b"},
        {"", "", ""},
        {"title\x1b]0;owned\x07", "title\\x1b]0;owned\\x07", "title\\x1b]0;owned\\x07"},
        {"a\nb\r\tc", "a\\nb\\r\\tc", "a\nb\\r\\tc"},
        {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f", "nul\\x00del\\x7f"},
        {"\xc2\x9b"
         "2J",
         "\\u{9b}2J", "\\u{9b}2J"},  // C1 CSI
        {"abc\xe2\x80\xae"
         "fed",
         "abc\\u{202e}fed", "abc\\u{202e}fed"},  // right-to-left override
        {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u{2066}x\\u{2069}", "\\u{2066}x\\u{2069}"},
        {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80"},  // printable non-ASCII unchanged
        {"\x9b"
         "2J\xff\xc3",
         "\\x9b2J\\xff\\xc3", "\\x9b2J\\xff\\xc3"},  // bytes that are not UTF-8
        {"\xe2\x80\x8b\xe2\x80\x8f", "\xe2\x80\x8b\xe2\x80\x8f",
         "\xe2\x80\x8b\xe2\x80\x8f"},  // marks that reorder nothing stay
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_controls(c.text, Newlines::Escape), c.one_line) << c.text;
        EXPECT_EQ(escape_controls(c.text, Newlines::Keep), c.laid_out) << c.text;
        // The expected answer is derived from the table: escaping is needed exactly when the
        // escaped form differs from the input.
        EXPECT_EQ(needs_escaping(c.text, Newlines::Escape), c.one_line != c.text) << c.text;
        EXPECT_EQ(needs_escaping(c.text, Newlines::Keep), c.laid_out != c.text) << c.text;
    }
}

}  // namespace
}  // namespace tarnwick
