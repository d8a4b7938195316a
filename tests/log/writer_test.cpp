/*
 * Checks how a FileLogger's failed writes reach standard error: first in this process with the
 * console held and released, then in a forked child for each cause of failure. The last test
 * checks that one TW_LOG site follows whichever logger set_logger installs and whichever target it
 * is given. set_logger returns the logger it replaces, and the tests that install one put it back
 * at the end.
 */
#include "log/writer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "support/read_to_end.hpp"

namespace tarnwick::log {
namespace {

// Standard error goes to a temporary file for the scope.
class CapturedStderr {
  public:
    // The duplicate of standard error saved here is put back by the destructor, so the redirection
    // lasts only for the object's scope.
    CapturedStderr() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~CapturedStderr() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        std::fclose(file_);
    }
    std::string text() const {
        std::string out;
        char chunk[256];
        for (off_t at = 0;;) {
            // pread from offset zero reads the whole file each time without moving its position,
            // so text() can be called repeatedly and shows everything written so far.
            const ssize_t n = ::pread(::fileno(file_), chunk, sizeof chunk, at);
            if (n <= 0) break;
            out.append(chunk, static_cast<std::size_t>(n));
            at += n;
        }
        return out;
    }

  private:
    std::FILE* file_;
    int saved_;
};

// One untargeted trace directive passes every level of every target.
LogFilter everything() {
    LogFilter f;
    f.add(Directive{std::nullopt, LevelFilter::Trace});
    return f;
}

TEST(LogWriteFailure, ReportedAtOnceOrAfterTheDisplayOnceWithTheCount) {
    // Each write to /dev/full fails with no space left, so every log line produces a failure.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    auto previous = set_logger(std::make_shared<FileLogger>(full, everything()));
    const std::string failure =
        "Unable to write to the log file: No space left on device (os error 28)";
    {
        CapturedStderr err;
        TW_INFO("tarnwick_tui", "one");
        // Without a held console the failure is reported at once, on a single line.
        EXPECT_EQ(err.text(), failure + "\n");
    }
    {
        CapturedStderr err;
        // While the console is held, failures are only counted; the first release reports them on
        // one line with the count, a second release adds nothing, and a hold with no failures
        // behind it reports nothing.
        hold_console();
        for (int i = 0; i < 3; ++i) TW_WARN("tarnwick::ws_client", "lost {}", i);
        EXPECT_EQ(err.text(), "");  // nothing over the live screen
        release_console();
        EXPECT_EQ(err.text(), failure + "; 3 lines lost while the display was shown\n");
        release_console();  // reported once
        hold_console();
        release_console();  // nothing failed this time
        EXPECT_EQ(err.text(), failure + "; 3 lines lost while the display was shown\n");
    }
    set_logger(previous);
}

// Every failed write is reported with the system's text, the line is lost and logging goes
// on: no room, a file-size limit (as a full quota gives; the signal is ignored, as the
// program does) and a reader that went away (the same). Each runs in a child of its own,
// its standard error a pipe read here.
TEST(LogWriteFailure, EachCauseIsReportedAndLoggingGoesOn) {
    struct Case {
        std::string name;
        std::function<int()> open_log;  // in the child
        std::string report;
    };
    const std::vector<Case> cases = {
        {"no room", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); },
         "No space left on device (os error 28)"},
        {"file-size limit",
         [] {
             std::signal(SIGXFSZ, SIG_IGN);
             const rlimit limit{16, 16};  // the first line is cut inside
             FILE* file = std::tmpfile();
             if (file == nullptr || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) return -1;
             return ::dup(::fileno(file));
         },
         "File too large (os error 27)"},
        {"reader gone",
         [] {
             std::signal(SIGPIPE, SIG_IGN);
             int ends[2];
             if (::pipe(ends) != 0) return -1;
             ::close(ends[0]);
             return ends[1];
         },
         "Broken pipe (os error 32)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int err[2];
        ASSERT_EQ(::pipe(err), 0);
        const pid_t pid = ::fork();
        // In the child, standard error becomes the pipe's write end, and _exit ends the child
        // without running the exit handlers or flushing the buffered output it inherited from the
        // test process.
        if (pid == 0) {
            ::dup2(err[1], STDERR_FILENO);
            ::close(err[0]);
            // open_log runs after the fork, so its ignored signal and file-size limit affect only
            // this child.
            const int fd = c.open_log();
            if (fd < 0) ::_exit(2);
            set_logger(std::make_shared<FileLogger>(fd, everything()));
            TW_INFO("tarnwick_tui", "first line, long enough to pass the limit");
            TW_WARN("tarnwick::ws_client", "second");
            (void)write_all(STDERR_FILENO, "still logging\n");
            ::_exit(0);
        }
        ::close(err[1]);
        // The parent has closed its copy of the write end, so read_to_end sees end of file once
        // the child exits.
        const std::string text = read_to_end(err[0]);
        ::close(err[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string line = "Unable to write to the log file: " + c.report + "\n";
        // Two lost lines give two identical reports, and "still logging" after them shows that the
        // child went on after each failure.
        EXPECT_EQ(text, line + line + "still logging\n");
    }
}

// Keeps the lines a filter passes.
class FilteredCapture final : public Logger {
  public:
    // Directives are parsed as in the filter tests; enabled defers to the filter, and write
    // records each line it receives as "target: message".
    explicit FilteredCapture(std::vector<std::string> directives) {
        for (const auto& d : directives) filter_.add(parse_directive(d).value());
    }
    [[nodiscard]] Level max_level() const noexcept override {
        return static_cast<Level>(static_cast<std::uint8_t>(filter_.max_level()));
    }
    [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept override {
        return filter_.enabled(level, target);
    }
    void write(Level, std::string_view target, std::string_view message) noexcept override {
        lines.push_back(std::string(target) + ": " + std::string(message));
    }
    std::vector<std::string> lines;

  private:
    LogFilter filter_;
};

// One logging site, its target chosen by the caller (as a shared helper does).
void log_at_one_site(Level level, const char* target, int i) {
    // Every call goes through this one TW_LOG, whatever the level and target, so any decision kept
    // for the site must change with the logger and the target.
    TW_LOG(level, target, "event {}", i);
}

TEST(LogSiteCache, FollowsEveryNewLoggerAndEveryTarget) {
    const char* quic = "tarnwick::quic_client";
    const char* ws = "tarnwick::ws_client";
    // Starts with no logger; the two rounds install each configuration again after the others, and
    // the targets alternate within each round. The expected lines come from the logger's own
    // enabled: under tarnwick=info with ws_client=debug, a debug event passes for ws_client and is
    // dropped for quic_client.
    auto previous = set_logger(nullptr);
    const std::vector<std::vector<std::string>> loggers = {
        {"tarnwick=debug", "tarnwick::ws_client=info"},
        {"tarnwick=info", "tarnwick::ws_client=debug"},
        {"tarnwick=off"},
        {"tarnwick=trace"},
    };
    for (int round = 0; round < 2; ++round) {
        for (const auto& directives : loggers) {
            auto logger = std::make_shared<FilteredCapture>(directives);
            set_logger(logger);
            std::vector<std::string> expected;
            int i = 0;
            for (const char* target : {quic, ws, quic, quic, ws, ws}) {
                for (Level level : {Level::Debug, Level::Info}) {
                    log_at_one_site(level, target, i);
                    if (logger->enabled(level, target))
                        expected.push_back(std::string(target) + ": event " + std::to_string(i));
                    ++i;
                }
            }
            EXPECT_EQ(logger->lines, expected) << directives.front();
        }
    }
    set_logger(previous);
}

}  // namespace
}  // namespace tarnwick::log
