#include "core/upper.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(ToUpperFull, MapsEveryCharacterFullyAndKeepsEverythingElse) {
    struct Case {
        const char* text;
        const char* upper;
    };
    const Case cases[] = {
        {"abat", "ABAT"},
        {" brk.b ", " BRK.B "},  // nothing trimmed
        {"", ""},
        {"ABAT", "ABAT"},
        {"stra\xc3\x9f"
         "e",
         "STRASSE"},                                 // one character becomes two
        {"\xef\xac\x81x", "FIX"},                    // the ligature fi
        {"\xc5\x89", "\xca\xbcN"},                   // n preceded by apostrophe
        {"\xce\x90", "\xce\x99\xcc\x88\xcc\x81"},    // one becomes three
        {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"},  // e acute
        {"\xc4\xb1", "I"},                           // dotless i
        {"\xcf\x82", "\xce\xa3"},                    // final sigma
        {"\xc7\x86", "\xc7\x84"},                    // dz digraph to its capital
        {"\xf0\x90\x90\xa8", "\xf0\x90\x90\x80"},    // Deseret, four bytes
        {"\xe4\xb8\xad", "\xe4\xb8\xad"},            // no case
        {"\xff"
         "a",
         "\xff"
         "A"},               // not UTF-8: kept
        {"a\xc3", "A\xc3"},  // cut sequence kept
        {"\xc0\xaf"
         "b",
         "\xc0\xaf"
         "B"},                               // overlong form kept
        {"\xed\xa0\x80z", "\xed\xa0\x80Z"},  // surrogate kept
    };
    for (const auto& c : cases) EXPECT_EQ(to_upper_full(c.text), c.upper) << c.text;
}

// The committed case table is exactly what its generator writes with Debian's python3.
TEST(ToUpperFull, TableIsWhatItsGeneratorWrites) {
    const std::string source = TARNWICK_SOURCE_DIR;
    constexpr const char* kPython = "/usr/bin/python3";
    if (access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is missing";
    const std::string command =
        std::string(kPython) + " '" + source + "/scripts/gen-upper' --check 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        output.append(chunk, n);
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
}

}  // namespace
}  // namespace tarnwick
