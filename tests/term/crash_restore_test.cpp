#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>

#include "term/backend.hpp"

namespace tarnwick::term {
namespace {

constexpr auto CHILD_DEADLINE = std::chrono::seconds(60);

struct ChildRun {
    std::string output;  // everything the child wrote to its terminal
    int status = 0;
    bool canonical_after = false;  // the terminal's line mode once the child had gone
};

// Runs the display's terminal set-up in a child on a fresh pseudo-terminal, then lets
// `sig` strike while the alternate screen is on and the cursor hidden.
ChildRun crash_child_with(int sig) {
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        struct rlimit no_core {};
        ::setrlimit(RLIMIT_CORE, &no_core);
        TtyBackend backend;
        if (!backend.enable_raw_mode()) ::_exit(3);
        if (!backend.write(ENTER_ALTERNATE_SCREEN) || !backend.write(HIDE_CURSOR) ||
            !backend.write("<ready>"))
            ::_exit(4);
        ::raise(sig);
        ::_exit(5);
    }
    ChildRun run;
    if (pid < 0) return run;
    const auto deadline = std::chrono::steady_clock::now() + CHILD_DEADLINE;
    for (;;) {
        struct pollfd p {
            master, POLLIN, 0
        };
        if (::poll(&p, 1, 100) > 0) {
            char chunk[512];
            const ssize_t n = ::read(master, chunk, sizeof chunk);
            if (n <= 0) break;  // the child's side closed
            run.output.append(chunk, static_cast<std::size_t>(n));
        } else if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
    }
    ::waitpid(pid, &run.status, 0);
    struct termios t {};
    run.canonical_after = ::tcgetattr(master, &t) == 0 && (t.c_lflag & ICANON) != 0;
    ::close(master);
    return run;
}

TEST(CrashRestore, ACrashSignalRestoresTheConsoleThenTakesItsCourse) {
    for (int sig : {SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGTERM}) {
        const ChildRun run = crash_child_with(sig);
        const auto ready = run.output.find("<ready>");
        ASSERT_NE(ready, std::string::npos) << strsignal(sig) << ": " << run.output;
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
