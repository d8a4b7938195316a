/*
 * Checks how an Error chain is laid out as a report: the outermost message follows "Error:", then
 * comes a "Caused by:" section. A single cause is unnumbered, several are numbered from 0, and
 * extra lines of a message are indented under their text. Parameterized cases build each chain
 * from a list, and the fixture clears TARNWICK_BACKTRACE for each test and restores it afterwards,
 * so no backtrace section appears unless a test sets it.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/param_case_name.hpp"

namespace tarnwick {
namespace {

// Test names are built from the first chain entry.
struct ReportCase {
    std::vector<std::string> chain;  // outermost first
    std::string expected;
};

// The report's backtrace section follows the environment: keep it out of these cases.
class ErrorReport : public ::testing::TestWithParam<ReportCase> {
  protected:
    // The old value is kept only if one was set; TearDown restores only that case, so a variable
    // that was unset stays unset.
    void SetUp() override {
        if (const char* v = std::getenv("TARNWICK_BACKTRACE")) saved_ = v;
        ::unsetenv("TARNWICK_BACKTRACE");
    }
    void TearDown() override {
        if (saved_) ::setenv("TARNWICK_BACKTRACE", saved_->c_str(), 1);
    }
    std::optional<std::string> saved_;
};

TEST_P(ErrorReport, LaysOutMessageAndCauses) {
    const auto& c = GetParam();
    Error error(c.chain.back());
    // Starts from the innermost message at the back and wraps it with context while walking toward
    // the front, so the first entry ends up as the outermost message.
    for (auto it = c.chain.rbegin() + 1; it != c.chain.rend(); ++it) error = error.context(*it);
    EXPECT_EQ(format_error_report(error), c.expected);
}

// Case names come from param_case_name, using the index and the outermost message. One case shows
// that a single two-line cause is split into two indented lines with no number.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorReport,
    ::testing::Values(
        ReportCase{{"Symbol is required. Usage: tarnwick-tui ABAT"},
                   "Error: Symbol is required. Usage: tarnwick-tui ABAT\n"},
        ReportCase{{"two\nlines"}, "Error: two\nlines\n"},
        ReportCase{{"Failed to bind tunnel listener", "Address in use"},
                   "Error: Failed to bind tunnel listener\n\nCaused by:\n    Address in use\n"},
        ReportCase{{"outer", "middle", "inner\nmore"},
                   "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n       more\n"},
        ReportCase{{"outer", "a\nb"}, "Error: outer\n\nCaused by:\n    a\n    b\n"},
        // Peer text (a redirect target, a gateway error, a server version) shows its
        // controls escaped; the report's own line breaks and indents stay.
        ReportCase{{"Failed to connect to \x1b[31mhost\x1b[0m",
                    "326 Unable to connect\r\nError: forged\xe2\x80\xae",
                    "Server version \x1b[2J\x1b]0;pwned\x07"},
                   "Error: Failed to connect to \\x1b[31mhost\\x1b[0m\n\nCaused by:\n"
                   "    0: 326 Unable to connect\\r\n"
                   "       Error: forged\\u{202e}\n"
                   "    1: Server version \\x1b[2J\\x1b]0;pwned\\x07\n"},
        ReportCase{{"redirected to \x9b"
                    "2J\x1b[H"},
                   "Error: redirected to \\x9b2J\\x1b[H\n"}),
    [](const auto& info) { return param_case_name(info.index, info.param.chain.front()); });

// Uses the fixture so the variable is restored afterwards; the backtrace is appended when the
// variable is "1" and left out when it is "0" or unset.
TEST_F(ErrorReport, BacktraceSectionOnlyWhenEnabled) {
    Error error = Error("inner").context("outer");
    error.set_backtrace("   0: frame");
    EXPECT_EQ(format_error_report(error), "Error: outer\n\nCaused by:\n    inner\n");
    ::setenv("TARNWICK_BACKTRACE", "1", 1);
    EXPECT_EQ(format_error_report(error),
              "Error: outer\n\nCaused by:\n    inner\n\nStack backtrace:\n   0: frame\n");
    ::setenv("TARNWICK_BACKTRACE", "0", 1);
    EXPECT_EQ(format_error_report(error), "Error: outer\n\nCaused by:\n    inner\n");
    ::unsetenv("TARNWICK_BACKTRACE");
}

// Each context call adds a new outermost message: chain lists every message, while causes leaves
// out the top one.
TEST(Error, ContextKeepsOutermostFirst) {
    Error e = Error("root").context("mid").context("top");
    EXPECT_EQ(e.message(), "top");
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"top", "mid", "root"}));
    EXPECT_EQ(e.causes(), (std::vector<std::string>{"mid", "root"}));
}

}  // namespace
}  // namespace tarnwick
