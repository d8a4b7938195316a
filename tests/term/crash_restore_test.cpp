/*
 * Checks that the terminal set-up restores the console on a crash. For each signal, a child on a
 * fresh pseudo-terminal enters raw mode, the alternate screen and a hidden cursor, then raises
 * that signal. The output after <ready> must leave the alternate screen and show the cursor, the
 * terminal must be canonical again, and the child must still die of that very signal.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>

#include "term/backend.hpp"
#include "term/pty_run.hpp"

namespace tarnwick::term {
namespace {

constexpr auto CHILD_DEADLINE = std::chrono::seconds(60);

// Runs the display's terminal set-up in a child on a fresh pseudo-terminal, then lets
// `sig` strike while the alternate screen is on and the cursor hidden.
testing::PtyRun crash_child_with(int sig) {
    return testing::run_on_pty(
        [sig] {
            // A zero core limit keeps the dumping signals from writing core files.
            struct rlimit no_core {};
            ::setrlimit(RLIMIT_CORE, &no_core);
            TtyBackend backend;
            // Distinct exit codes tell which step failed; 5 means the signal did not end the
            // child.
            if (!backend.enable_raw_mode()) ::_exit(3);
            if (!backend.write(ENTER_ALTERNATE_SCREEN) || !backend.write(HIDE_CURSOR) ||
                !backend.write("<ready>"))
                ::_exit(4);
            ::raise(sig);
            ::_exit(5);
        },
        CHILD_DEADLINE);
}

TEST(CrashRestore, ACrashSignalRestoresTheConsoleThenTakesItsCourse) {
    for (int sig : {SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGTERM}) {
        const testing::PtyRun run = crash_child_with(sig);
        const auto ready = run.output.find("<ready>");
        ASSERT_NE(ready, std::string::npos) << strsignal(sig) << ": " << run.output;
        // Only what follows <ready> counts, so sequences written during set-up cannot satisfy the
        // checks.
        const std::string after = run.output.substr(ready);
        EXPECT_NE(after.find("\x1b[?1049l"), std::string::npos) << strsignal(sig);
        EXPECT_NE(after.find("\x1b[?25h"), std::string::npos) << strsignal(sig);
        EXPECT_TRUE(run.canonical_after) << strsignal(sig);
        EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == sig)
            << strsignal(sig) << ": status " << run.status;
    }
}

}  // namespace
}  // namespace tarnwick::term
