/*
 * Checks the command-line layer: decimal parsing of signed and unsigned text with exact error
 * messages, inclusive range checks, UTF-8 validation, and parsing of one demo command into either
 * Matches or an Exit. The demo command is built once by demo(). Each parse test passes its words
 * through run(), which puts a program path in front so parse sees an argv-like list. The
 * converters as_text, as_int and as_flag turn each word or default into a std::any, which Matches
 * later reads back by type.
 */
#include "core/cli.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "core/utf8.hpp"

namespace tarnwick::cli {
namespace {

// One table row: when value is empty the parse must fail with exactly error, otherwise it must
// succeed with value.
struct SignedCase {
    std::string text;
    std::optional<std::int64_t> value;
    std::string error;
};

TEST(CliNumbers, SignedDecimal) {
    // Rows cover both signs, leading zeros, the two int64 limits and one past each. They also
    // cover inputs rejected with the digit error: a lone sign, two signs, an underscore, a leading
    // space and a hex prefix.
    const std::vector<SignedCase> cases = {
        {"0", 0, ""},
        {"+7", 7, ""},
        {"-7", -7, ""},
        {"007", 7, ""},
        {"-0", 0, ""},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), ""},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), ""},
        {"9223372036854775808", {}, "number too large to fit in target type"},
        {"-9223372036854775809", {}, "number too small to fit in target type"},
        {"", {}, "cannot parse integer from empty string"},
        {"+", {}, "invalid digit found in string"},
        {"-", {}, "invalid digit found in string"},
        {"+-1", {}, "invalid digit found in string"},
        {"1_000", {}, "invalid digit found in string"},
        {" 1", {}, "invalid digit found in string"},
        {"0x10", {}, "invalid digit found in string"},
    };
    for (const auto& c : cases) {
        auto got = parse_signed(c.text);
        if (c.value) {
            // got.error() is printed only when the assertion fails, so a case that should succeed
            // reports the parser's message.
            ASSERT_TRUE(got) << c.text << ": " << got.error();
            EXPECT_EQ(*got, *c.value) << c.text;
        } else {
            // ASSERT_FALSE stops the case here, so error() below is only read from a failed
            // result.
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error(), c.error) << c.text;
        }
    }
}

TEST(CliNumbers, UnsignedDecimalRefusesMinus) {
    // A leading plus is accepted, but any minus, even on "-0", gives the digit error rather than a
    // range error.
    EXPECT_EQ(parse_unsigned("+7").value(), 7u);
    EXPECT_EQ(parse_unsigned("18446744073709551615").value(),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(parse_unsigned("18446744073709551616").error(),
              "number too large to fit in target type");
    EXPECT_EQ(parse_unsigned("-0").error(), "invalid digit found in string");
    EXPECT_EQ(parse_unsigned("-1").error(), "invalid digit found in string");
}

TEST(CliNumbers, RangeCheckNamesTheNumber) {
    // The text is parsed first and then checked against inclusive bounds; the message prints the
    // parsed value, so "+065536" appears as 65536.
    EXPECT_EQ(parse_in_range("65535", 0, 65535).value(), 65535);
    EXPECT_EQ(parse_in_range("+065536", 0, 65535).error(), "65536 is not in 0..=65535");
    EXPECT_EQ(parse_in_range("-1", 0, 65535).error(), "-1 is not in 0..=65535");
    // A number past 64 bits fails in the reading, before the range.
    EXPECT_EQ(parse_in_range("99999999999999999999", 0, 65535).error(),
              "number too large to fit in target type");
}

TEST(CliUtf8, Validation) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"ABAT", true},
        {"\xE2\x80\x94", true},       // em dash
        {"\xF0\x9F\x98\x80", true},   // 4-byte form
        {"\xC3", false},              // cut short
        {"\xC0\xAF", false},          // overlong
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // past U+10FFFF
        {"\x80", false},              // lone continuation
        {"ok\xFF", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(utf8::is_valid(text), valid) << text;
}

// The view is copied into a std::string before boxing, so the std::any never refers to the
// caller's buffer.
Converted as_text(std::string_view t) {
    return std::any(std::string(t));
}
// Reuses the range parser with -100..100 and passes its error text through unchanged; the bounds
// make the cast to int lossless.
Converted as_int(std::string_view t) {
    auto v = parse_in_range(t, -100, 100);
    if (!v) return std::unexpected(v.error());
    return std::any(static_cast<int>(*v));
}
// Any text other than exactly "true" becomes false.
Converted as_flag(std::string_view t) {
    return std::any(t == "true");
}

// Built once as a function-local static, so every test and render_help see the same command.
const Command& demo() {
    static const Command cmd{
        "demo",
        "1.2.3",
        "A demo",
        {
            {"name", ArgKind::Positional, "", "NAME", as_text, {}, "The name"},
            {"count", ArgKind::Option, "count", "COUNT", as_int, "3", "How many"},
            {"label", ArgKind::Option, "label", "LABEL", as_text, {}, "A label"},
            {"loud", ArgKind::Flag, "loud", "", as_flag, "false", "Shout"},
        }};
    return cmd;
}

// The prepended path stands in for argv[0]; the help usage line in a later test shows its last
// component.
std::variant<Matches, Exit> run(std::vector<const char*> words) {
    words.insert(words.begin(), "/usr/bin/demo-bin");
    return parse(demo(), words);
}

// With no words, the count default "3" still goes through as_int and reads back as int 3. label
// has no default, so get yields an empty optional while required reports it as missing. Reading
// count as a string fails instead of converting.
TEST(CliParse, DefaultsAreConvertedAndOptionalsStayAbsent) {
    auto r = run({});
    ASSERT_TRUE(std::holds_alternative<Matches>(r));
    const auto& m = std::get<Matches>(r);
    EXPECT_EQ(m.required<int>("count").value(), 3);
    EXPECT_EQ(m.required<bool>("loud").value(), false);
    EXPECT_FALSE(m.get<std::string>("label").value().has_value());
    EXPECT_EQ(m.required<std::string>("label").error(),
              "the following required argument was not provided: label");
    EXPECT_FALSE(m.get<std::string>("count").has_value()) << "type mismatch must be an error";
}

// Words are taken in order, and the first of help, version or an error decides the Exit. "--help"
// before "--bogus" gives status 0, "--bogus" first gives status 2, and "-V" ends parsing before
// "--count=x" is converted.
TEST(CliParse, FirstOfHelpVersionOrErrorWins) {
    auto help = run({"--count", "1", "--help", "--bogus"});
    ASSERT_TRUE(std::holds_alternative<Exit>(help));
    EXPECT_EQ(std::get<Exit>(help).status, 0);
    EXPECT_TRUE(
        std::get<Exit>(help).text.starts_with("A demo\n\nUsage: demo-bin [OPTIONS] [NAME]\n"));

    auto error = run({"--bogus", "--help"});
    ASSERT_TRUE(std::holds_alternative<Exit>(error));
    EXPECT_EQ(std::get<Exit>(error).status, 2);
    EXPECT_TRUE(
        std::get<Exit>(error).text.starts_with("error: unexpected argument '--bogus' found\n"));

    auto version = run({"-V", "--count=x"});
    EXPECT_EQ(std::get<Exit>(version).text, "demo 1.2.3\n");
}

// The default is printed for an option that takes a value but not for the flag; the help and
// version lines are listed even though demo() does not declare them.
TEST(CliParse, HelpShowsDefaultsOfValuedOptionsOnly) {
    auto text = render_help(demo(), "demo");
    EXPECT_NE(text.find("How many [default: 3]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Shout\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("[default: false]"), std::string::npos) << text;
    EXPECT_NE(text.find("  -h, --help"), std::string::npos) << text;
    EXPECT_NE(text.find("  -V, --version"), std::string::npos) << text;
}

// With no words, or an empty first word, the command's own name is used; otherwise only the last
// path component is kept.
TEST(CliParse, ProgramNameFallsBackToCommandName) {
    std::vector<const char*> none;
    EXPECT_EQ(program_name(demo(), none), "demo");
    std::vector<const char*> empty = {""};
    EXPECT_EQ(program_name(demo(), empty), "demo");
    std::vector<const char*> path = {"./bin/x"};
    EXPECT_EQ(program_name(demo(), path), "x");
}

// A single "-" is taken as a value, both as the positional and as an option's argument, not as the
// start of an option.
TEST(CliParse, LoneHyphenIsAnOrdinaryWord) {
    auto r = run({"-", "--label", "-"});
    ASSERT_TRUE(std::holds_alternative<Matches>(r));
    EXPECT_EQ(std::get<Matches>(r).required<std::string>("name").value(), "-");
    EXPECT_EQ(std::get<Matches>(r).required<std::string>("label").value(), "-");
}

}  // namespace
}  // namespace tarnwick::cli
