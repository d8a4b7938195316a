/*
 * Tests the field readers: parse_strict_double accepts text only when the whole of it is one
 * number, and read_size, read_int, read_int32 and read_bool build on it; each row pairs an input
 * with the expected optional, where nullopt means refused.
 */
#include "tws/fields.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tarnwick::tws {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

struct DoubleCase {
    const char* text;
    std::optional<double> expected;  // NaN means a NaN result
};

// NaN never compares equal to itself, so a NaN result is matched with isnan instead; ASSERT_EQ
// returns from this helper only, so a presence mismatch skips the value check while the loop goes
// on.
void expect_same(std::optional<double> got, std::optional<double> want, const char* text) {
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (!want) return;
    if (std::isnan(*want))
        EXPECT_TRUE(std::isnan(*got)) << text;
    else
        EXPECT_EQ(*got, *want) << text;
}

TEST(ParseStrictDouble, AcceptsOnlyTheNumberAlone) {
    // Overflow is not refused: "1e400" reads as infinity. Hex, a comma decimal, surrounding spaces
    // and "nan(1)" are refused.
    const DoubleCase cases[] = {
        {"187.1032", 187.1032},
        {"7", 7.0},
        {"-2.5", -2.5},
        {"+3", 3.0},
        {".5", 0.5},
        {"5.", 5.0},
        {"1.5e2", 150.0},
        {"1E-2", 0.01},
        {"2e+3", 2000.0},
        {"inf", inf},
        {"-Infinity", -inf},
        {"NaN", nan},
        {"1e400", inf},
        {"", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {".", std::nullopt},
        {"1e", std::nullopt},
        {"e5", std::nullopt},
        {"0x10", std::nullopt},
        {"1,5", std::nullopt},
        {"--1", std::nullopt},
        {"nan(1)", std::nullopt},
        {"infinit", std::nullopt},
        {"+", std::nullopt},
    };
    for (const auto& c : cases) expect_same(parse_strict_double(c.text), c.expected, c.text);
}

TEST(ReadSize, UnsetMarkersReadAsNaN) {
    // The int32, int64 and double maxima read as NaN, like an empty field, while real sizes and
    // Infinity pass.
    const DoubleCase cases[] = {
        {"", nan},
        {"2147483647", nan},
        {"9223372036854775807", nan},
        {"1.7976931348623157E308", nan},
        {"100", 100.0},
        {"0.5", 0.5},
        {"Infinity", inf},
        {"12x", std::nullopt},
    };
    for (const auto& c : cases) expect_same(read_size(c.text), c.expected, c.text);
}

TEST(ReadInt, IntegersAndIntegralDecimals) {
    EXPECT_EQ(read_int("42"), 42);
    EXPECT_EQ(read_int("-1"), -1);
    EXPECT_EQ(read_int("+7"), 7);
    // A decimal passes only when integral: "3.0" gives 3, while "3.5", "1e30" and NaN are refused.
    EXPECT_EQ(read_int("3.0"), 3);
    EXPECT_EQ(read_int("3.5"), std::nullopt);
    EXPECT_EQ(read_int(""), std::nullopt);
    EXPECT_EQ(read_int("1e30"), std::nullopt);
    EXPECT_EQ(read_int("nan"), std::nullopt);
    EXPECT_EQ(read_int32("2147483648"), std::nullopt);
    // Both int32 bounds hold: one past the top is refused, the bottom value itself is accepted.
    EXPECT_EQ(read_int32("-2147483648"), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(read_bool(""), false);
    EXPECT_EQ(read_bool("1"), true);
    EXPECT_EQ(read_bool("x"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::tws
