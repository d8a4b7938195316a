#include "core/error.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

struct ReportCase {
    std::vector<std::string> chain;  // outermost first
    std::string expected;
};

class ErrorReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ErrorReport, LaysOutMessageAndCauses) {
    const auto& c = GetParam();
    Error error(c.chain.back());
    for (auto it = c.chain.rbegin() + 1; it != c.chain.rend(); ++it) error = error.context(*it);
    EXPECT_EQ(format_error_report(error), c.expected);
}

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
        ReportCase{{"outer", "a\nb"}, "Error: outer\n\nCaused by:\n    a\n    b\n"}));

TEST(Error, ContextKeepsOutermostFirst) {
    Error e = Error("root").context("mid").context("top");
    EXPECT_EQ(e.message(), "top");
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"top", "mid", "root"}));
    EXPECT_EQ(e.causes(), (std::vector<std::string>{"mid", "root"}));
}

}  // namespace
}  // namespace tarnwick
