/*
 * Checks the text helpers used by the display: price formatting, full Unicode upper-casing,
 * Unicode whitespace trimming, and padding measured in characters rather than bytes.
 */
#include "tui/text_format.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tarnwick {
namespace {

// A value of at least 1 gets two decimals, and anything below 1, negatives included, gets four, so
// -2.0 gives -2.0000. NaN prints as nan.
TEST(PriceText, TwoDecimalsFromOneElseFour) {
    EXPECT_EQ(price_text(1.5), "1.50");
    EXPECT_EQ(price_text(1.0), "1.00");
    EXPECT_EQ(price_text(0.75), "0.7500");
    EXPECT_EQ(price_text(0.5), "0.5000");
    EXPECT_EQ(price_text(-2.0), "-2.0000");
    EXPECT_EQ(price_text(150.256), "150.26");
    EXPECT_EQ(price_text(std::numeric_limits<double>::quiet_NaN()), "nan");
}

// Some characters expand when upper-cased, so the output can be longer than the input: ß becomes
// SS and the ligature becomes FI.
TEST(UpperCase, FullMappings) {
    const std::pair<const char*, const char*> cases[] = {
        {"aapl", "AAPL"}, {"straße", "STRASSE"}, {"é", "É"}, {"ǆ", "Ǆ"},
        {"ﬁ", "FI"},      {"ᾳ", "ΑΙ"},           {"ж", "Ж"}, {"1a-b.", "1A-B."},
    };
    for (auto [in, out] : cases) EXPECT_EQ(to_upper_full(in), out) << in;
}

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim_unicode("  a b \t\n"), "a b");
    EXPECT_EQ(trim_unicode("\u00a0\u3000x\u2003"), "x");
    EXPECT_EQ(trim_unicode(" \t "), "");
    EXPECT_EQ(trim_unicode("é"), "é");
}

TEST(Pad, CountsCharactersNotBytes) {
    EXPECT_EQ(pad_right("é", 4), "é   ");
    EXPECT_EQ(pad_left("12", 4), "  12");
    // pad_left never truncates, so a string longer than the width comes back unchanged.
    EXPECT_EQ(pad_left("12345", 4), "12345");
}

}  // namespace
}  // namespace tarnwick
