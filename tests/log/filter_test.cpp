/*
 * Tests the log filter in layers: level words and directive texts are parsed first, then
 * directives are collected into a LogFilter whose order and matching are checked, then the line
 * layout of append_log_line, and finally FileLogger writing to a real temporary file. filter_of
 * turns directive texts into a filter for the matching, level and file tests. The file tests
 * reopen the file by path to read what the logger wrote, so the logger's own descriptor is left
 * alone.
 */
#include "log/filter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/writer.hpp"

namespace tarnwick::log {
namespace {

TEST(LevelFilterWords, AcceptedAndRefused) {
    // Words match in any case but must be exact, with no spaces or longer spellings; numbers run
    // from 0 for off to 5 for trace, with one leading plus or leading zeros allowed, so "0004" is
    // debug while "++4" and "6" are refused.
    const std::vector<std::pair<std::string, std::optional<LevelFilter>>> cases = {
        {"trace", LevelFilter::Trace},
        {"DEBUG", LevelFilter::Debug},
        {"Info", LevelFilter::Info},
        {"wArN", LevelFilter::Warn},
        {"error", LevelFilter::Error},
        {"OFF", LevelFilter::Off},
        {"0", LevelFilter::Off},
        {"5", LevelFilter::Trace},
        {"+4", LevelFilter::Debug},
        {"0004", LevelFilter::Debug},
        {"6", std::nullopt},
        {"-1", std::nullopt},
        {"++4", std::nullopt},
        {"warning", std::nullopt},
        {"verbose", std::nullopt},
        {" info", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, level] : cases) EXPECT_EQ(parse_level_filter(text), level) << text;
}

TEST(Directives, Parse) {
    struct Case {
        std::string text;
        std::optional<Directive> directive;
    };
    // A text without '=' is a level when it reads as one and otherwise a target at trace, so
    // "ngtcp2" passes everything for that target; an empty level after '=' also means trace, and
    // an empty target means no target.
    const std::vector<Case> cases = {
        {"info", Directive{std::nullopt, LevelFilter::Info}},
        {"3", Directive{std::nullopt, LevelFilter::Info}},
        {"tarnwick=debug", Directive{"tarnwick", LevelFilter::Debug}},
        {"tarnwick::ws_client=+5", Directive{"tarnwick::ws_client", LevelFilter::Trace}},
        {"tarnwick=", Directive{"tarnwick", LevelFilter::Trace}},
        {"tarnwick=OFF", Directive{"tarnwick", LevelFilter::Off}},
        {"ngtcp2", Directive{"ngtcp2", LevelFilter::Trace}},
        {"=warn", Directive{std::nullopt, LevelFilter::Warn}},
        {"tarnwick=verbose", std::nullopt},
        {"a=b=c", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_directive(c.text);
        if (c.directive) {
            ASSERT_TRUE(got) << c.text;
            EXPECT_EQ(*got, *c.directive) << c.text;
        } else {
            EXPECT_FALSE(got) << c.text;
        }
    }
}

TEST(Directives, LevelErrorIsItsOwnCause) {
    auto got = parse_directive("tarnwick=verbose");
    ASSERT_FALSE(got);
    // The failing level is the whole error: the message is the level text and the cause list holds
    // only that one entry, nothing about the directive around it.
    EXPECT_EQ(got.error().message(), LEVEL_ERROR_TEXT);
    EXPECT_EQ(got.error().causes(), std::vector<std::string>{std::string(LEVEL_ERROR_TEXT)});
    EXPECT_EQ(LEVEL_ERROR_TEXT,
              "error parsing level filter: expected one of \"off\", \"error\", \"warn\", "
              "\"info\", \"debug\", \"trace\", or a number 0-5");
}

// Every text given here must parse, since value() is taken without a check.
LogFilter filter_of(const std::vector<std::string>& texts) {
    LogFilter f;
    for (const auto& t : texts) f.add(parse_directive(t).value());
    return f;
}

TEST(LogFilterOrder, MostSpecificTargetFirstAndReplaceSameTarget) {
    // Adding a directive for a target already present replaces it, so tarnwick ends at info and
    // the untargeted one at error; longer targets come first, equal lengths sort by bytes so a
    // precedes b although b was added first, and the untargeted directive comes last.
    auto f = filter_of({"warn", "tarnwick=trace", "b=info", "a=info", "tarnwick::ws_client=debug",
                        "tarnwick=info", "error"});
    std::vector<std::optional<std::string>> targets;
    for (const auto& d : f.directives()) targets.push_back(d.target);
    EXPECT_EQ(targets, (std::vector<std::optional<std::string>>{"tarnwick::ws_client", "tarnwick",
                                                                "a", "b", std::nullopt}));
    EXPECT_EQ(f.directives()[1].level, LevelFilter::Info);
    EXPECT_EQ(f.directives()[4].level, LevelFilter::Error);
}

TEST(LogFilterMatch, PrefixDecidesAndUnmatchedIsDropped) {
    struct Case {
        std::vector<std::string> directives;
        Level level;
        std::string target;
        bool passes;
    };
    // The first directive whose target is a byte prefix of the event's target decides, and the
    // untargeted one applies only when none matches; with "debug" and "tarnwick=info", a debug
    // event for tarnwick_tui meets tarnwick=info and is dropped, while gnutls falls through to
    // debug and passes.
    const std::vector<Case> cases = {
        {{"error", "tarnwick=info"}, Level::Info, "tarnwick_tui", true},
        {{"error", "tarnwick=info"}, Level::Info, "tarnwick::quic_client", true},
        {{"error", "tarnwick=info"}, Level::Debug, "tarnwick::quic_client", false},
        {{"error", "tarnwick=info"}, Level::Error, "ngtcp2", true},
        {{"error", "tarnwick=info"}, Level::Warn, "ngtcp2", false},
        {{"error", "tarnwick=off"}, Level::Error, "tarnwick_tui", false},
        {{"error", "tarnwick=off"}, Level::Error, "beast", true},
        // Prefix by bytes, not by path segment.
        {{"tarnwick=info"}, Level::Info, "tarnwickish", true},
        // No directive without target: other targets are dropped entirely.
        {{"tarnwick::ws_client=debug", "tarnwick=info"}, Level::Error, "ngtcp2", false},
        {{"tarnwick::ws_client=debug", "tarnwick=info"}, Level::Debug, "tarnwick::ws_client", true},
        {{"tarnwick::ws_client=debug", "tarnwick=info"}, Level::Debug, "tarnwick::luld", false},
        {{"debug", "tarnwick=info"}, Level::Debug, "gnutls", true},
        {{"debug", "tarnwick=info"}, Level::Debug, "tarnwick_tui", false},
        {{}, Level::Error, "tarnwick_tui", false},
    };
    for (const auto& c : cases) {
        auto f = filter_of(c.directives);
        EXPECT_EQ(f.enabled(c.level, c.target), c.passes)
            << c.target << " at " << static_cast<int>(c.level) << " with " << c.directives.size()
            << " directives";
    }
}

TEST(LogFilterMatch, MaxLevelIsTheMostVerboseDirective) {
    // The maximum is the most verbose level that any directive allows, targeted or not, so
    // "x=trace" raises it to trace and an off directive never lowers it; an empty filter gives
    // off.
    EXPECT_EQ(filter_of({}).max_level(), LevelFilter::Off);
    EXPECT_EQ(filter_of({"error", "tarnwick=off"}).max_level(), LevelFilter::Error);
    EXPECT_EQ(filter_of({"error", "tarnwick=info", "x=trace"}).max_level(), LevelFilter::Trace);
}

TEST(LogLine, Layout) {
    // 2025-03-14T09:30:00Z
    const LogTime t{1741944600, 123};
    // The level is right-aligned in five columns, so INFO and WARN get an extra space, and the
    // second LogTime field prints as six digits of microseconds.
    const std::vector<std::pair<Level, std::string>> cases = {
        {Level::Info, "2025-03-14T09:30:00.000123Z  INFO tarnwick_tui: hello\n"},
        {Level::Warn, "2025-03-14T09:30:00.000123Z  WARN tarnwick_tui: hello\n"},
        {Level::Error, "2025-03-14T09:30:00.000123Z ERROR tarnwick_tui: hello\n"},
        {Level::Debug, "2025-03-14T09:30:00.000123Z DEBUG tarnwick_tui: hello\n"},
        {Level::Trace, "2025-03-14T09:30:00.000123Z TRACE tarnwick_tui: hello\n"},
    };
    for (const auto& [level, expected] : cases) {
        std::string out;
        append_log_line(out, t, level, "tarnwick_tui", "hello");
        EXPECT_EQ(out, expected);
    }
    // Peer text in a message cannot forge a line or reach the terminal that shows the log.
    const std::vector<std::pair<std::string, std::string>> messages = {
        {"a\nb", "a\\nb"},
        {"auth ok\r\n2025-03-14T09:30:00.000123Z  INFO tarnwick_tui: forged",
         "auth ok\\r\\n2025-03-14T09:30:00.000123Z  INFO tarnwick_tui: forged"},
        {"close \x1b]0;title\x07\x1b[2J\xe2\x80\xae", "close \\x1b]0;title\\x07\\x1b[2J\\u{202e}"},
    };
    for (const auto& [message, shown] : messages) {
        std::string out;
        append_log_line(out, LogTime{0, 999999}, Level::Info, "t", message);
        EXPECT_EQ(out, "1970-01-01T00:00:00.999999Z  INFO t: " + shown + "\n");
    }
}

TEST(LogLine, DatesAgreeWithTheCLibrary) {
    // Every ~11.6 days from 1970 to past 2200, leap days and century years included.
    for (std::int64_t t = 0; t < 7'400'000'000; t += 1'000'003) {
        std::time_t tt = static_cast<std::time_t>(t);
        std::tm tm{};
        ::gmtime_r(&tt, &tm);
        char expected[64];
        // Only the date and time come from strftime; the fraction, level, target and message are
        // fixed text that matches the call below with 42 microseconds.
        std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%S.000042Z ERROR x: m\n", &tm);
        std::string out;
        append_log_line(out, LogTime{t, 42}, Level::Error, "x", "m");
        ASSERT_EQ(out, expected) << t;
    }
    std::string leap;
    append_log_line(leap, LogTime{951782400, 0}, Level::Info, "x", "");
    EXPECT_EQ(leap, "2000-02-29T00:00:00.000000Z  INFO x: \n");
}

class FileLoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkstemp replaces the X's with a unique name and opens the file, and that descriptor is
        // what each test hands to its logger.
        char name[] = "/tmp/tarnwick-log-test-XXXXXX";
        fd_ = ::mkstemp(name);
        ASSERT_GE(fd_, 0);
        path_ = name;
    }
    void TearDown() override { ::unlink(path_.c_str()); }
    std::string contents() const {
        std::string out;
        // Opened afresh by path, so reading starts at the beginning whatever the logger's
        // descriptor has done.
        int fd = ::open(path_.c_str(), O_RDONLY);
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
        ::close(fd);
        return out;
    }
    int fd_ = -1;
    std::string path_;
};

TEST_F(FileLoggerTest, WritesWholeLinesAndBlanksTheSecret) {
    FileLogger logger(fd_, filter_of({"error", "tarnwick=info"}), "s3cr3t-key");
    // The most verbose directive is tarnwick=info, so info is the logger's maximum.
    EXPECT_EQ(logger.max_level(), Level::Info);
    // All 100000 bytes must arrive as one unbroken first line.
    std::string long_message(100000, 'x');
    logger.write(Level::Info, "tarnwick_tui", long_message);
    logger.write(Level::Warn, "tarnwick::ws_client", "key s3cr3t-key and s3cr3t-keys");
    auto text = contents();
    auto first_end = text.find('\n');
    ASSERT_NE(first_end, std::string::npos);
    EXPECT_TRUE(text.substr(0, first_end).ends_with(" INFO tarnwick_tui: " + long_message));
    EXPECT_EQ(text.find("s3cr3t-key"), std::string::npos) << text.substr(first_end);
    // The secret is replaced wherever it occurs, also as the start of a longer word, where the
    // rest of that word stays after [redacted].
    EXPECT_TRUE(text.ends_with(" WARN tarnwick::ws_client: key [redacted] and [redacted]s\n"));
}

TEST_F(FileLoggerTest, LinesFromManyThreadsStayWhole) {
    FileLogger logger(fd_, filter_of({"trace"}));
    constexpr int threads = 4;
    constexpr int lines = 200;
    {
        // These are jthreads, so leaving the block joins every worker before the file is read.
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&logger, t] {
                // Long enough that an interleaved write would show inside a line.
                const std::string body(512, static_cast<char>('a' + t));
                for (int i = 0; i < lines; ++i) logger.write(Level::Info, "t", body);
            });
    }
    std::istringstream in(contents());
    std::vector<int> per_thread(threads, 0);
    // Each line's text after " t: " must be 512 copies of one letter, so a write interleaved with
    // another thread's would mix letters or change the length; the per-letter counts of 200 show
    // no line was lost.
    for (std::string line; std::getline(in, line);) {
        auto body = line.substr(line.find(" t: ") + 4);
        ASSERT_EQ(body.size(), 512u) << line;
        ASSERT_EQ(body.find_first_not_of(body.front()), std::string::npos) << line;
        ++per_thread[body.front() - 'a'];
    }
    EXPECT_EQ(per_thread, std::vector<int>(threads, lines));
}

TEST_F(FileLoggerTest, FailedWriteIsReportedOnStandardError) {
    ::close(fd_);
    // Closing the writable descriptor and giving the logger one opened read-only makes each write
    // fail with a bad-descriptor error, so the report goes to standard error and the file stays
    // empty.
    int read_only = ::open(path_.c_str(), O_RDONLY);
    ASSERT_GE(read_only, 0);
    FileLogger logger(read_only, filter_of({"trace"}));
    ::testing::internal::CaptureStderr();
    logger.write(Level::Error, "tarnwick_tui", "lost");
    logger.write(Level::Error, "tarnwick_tui", "lost again");
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Bad file descriptor (os error 9)"), std::string::npos) << err;
    EXPECT_EQ(contents(), "");
}

}  // namespace
}  // namespace tarnwick::log
