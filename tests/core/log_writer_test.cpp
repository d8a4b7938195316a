/*
 * Checks how FileLogger handles a log file that cannot be written. Without a hold it reports the
 * failure on standard error at once. While the console is held it stays silent and counts the lost
 * lines, then reports once with the count on release. CapturedStderr points file descriptor 2 at a
 * temporary file for its scope so the test can read what was printed.
 */
#include "core/log_writer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "core/log.hpp"

namespace tarnwick::log {
namespace {

// Standard error goes to a temporary file for the scope.
class CapturedStderr {
  public:
    // The original stderr descriptor is duplicated before dup2 replaces it, so the destructor can
    // put it back.
    CapturedStderr() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~CapturedStderr() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        std::fclose(file_);
    }
    // pread reads from offset 0 without moving the shared file position, so later writes to stderr
    // still append and text() can be called again to see everything written so far.
    std::string text() const {
        std::string out;
        char chunk[256];
        for (off_t at = 0;;) {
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

// One directive with no target at Trace level lets every message through.
LogFilter everything() {
    LogFilter f;
    f.add(Directive{std::nullopt, LevelFilter::Trace});
    return f;
}

TEST(LogWriteFailure, ReportedAtOnceOrAfterTheDisplayOnceWithTheCount) {
    // Every write to /dev/full fails with "no space left on device", so each log line fails to
    // write.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    // The previous logger is kept so it can be restored at the end.
    auto previous = set_logger(std::make_shared<FileLogger>(full, everything()));
    const std::string failure =
        "Unable to write to the log file: No space left on device (os error 28)";
    {
        CapturedStderr err;
        TW_INFO("tarnwick_tui", "one");
        EXPECT_EQ(err.text(), failure + "\n");
    }
    {
        CapturedStderr err;
        // While the console is held, failures are only counted; here three lines are lost.
        hold_console();
        for (int i = 0; i < 3; ++i) TW_WARN("tarnwick::ws_client", "lost {}", i);
        EXPECT_EQ(err.text(), "");  // nothing over the live screen
        release_console();
        EXPECT_EQ(err.text(), failure + "; 3 lines lost while the display was shown\n");
        // A second release reports nothing new, and a hold and release with no lost lines print
        // nothing, so the text is unchanged.
        release_console();  // reported once
        hold_console();
        release_console();  // nothing failed this time
        EXPECT_EQ(err.text(), failure + "; 3 lines lost while the display was shown\n");
    }
    set_logger(previous);
}

}  // namespace
}  // namespace tarnwick::log
