// The display's terminal under job control. A child on a fresh pseudo-terminal plays the
// shell: it runs the terminal set-up as a job of its own in the foreground, stops it with
// a signal, looks at the terminal while the job is stopped, and continues it, in the
// foreground or first in the background. What each of them sees is written to the
// terminal as marks between angle brackets.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>

#include "support/eventually.hpp"
#include "term/backend.hpp"
#include "term/pty_run.hpp"

namespace tarnwick::term {
namespace {

using namespace std::chrono_literals;

bool canonical() {
    struct termios t {};
    return ::tcgetattr(STDIN_FILENO, &t) == 0 && (t.c_lflag & ICANON) != 0;
}

void mark(std::string_view text) {
    ssize_t ignored = ::write(STDOUT_FILENO, text.data(), text.size());
    (void)ignored;
}

// The job: the display's set-up, then waits for input until the screen must be redrawn.
// A byte on `ready_fd` tells the shell that the set-up is done.
[[noreturn]] void job(int ready_fd) {
    if (!eventually([] { return ::tcgetpgrp(STDIN_FILENO) == ::getpgrp(); }, 2s)) ::_exit(2);
    TtyBackend backend;
    if (!backend.enable_raw_mode()) ::_exit(3);
    if (!backend.write(ENTER_ALTERNATE_SCREEN) || !backend.write(HIDE_CURSOR) ||
        !backend.write("<ready>") || ::write(ready_fd, "r", 1) != 1)
        ::_exit(4);
    for (int i = 0; i < 100; ++i) {  // 10 s
        if (!backend.poll(100ms)) ::_exit(5);
        if (backend.take_screen_lost()) {
            mark(canonical() ? "<repaint cooked>" : "<repaint raw>");
            (void)backend.disable_raw_mode();
            ::_exit(0);
        }
    }
    ::_exit(6);
}

// Waits up to 10 s for the job to stop or end.
int wait_job(pid_t pid) {
    int status = 0;
    if (eventually([&] { return ::waitpid(pid, &status, WNOHANG | WUNTRACED) == pid; }, 10s))
        return status;
    return -1;
}

void mark_stop(int status, std::string_view where) {
    if (status == -1 || !WIFSTOPPED(status)) {
        mark("<not stopped>");
        return;
    }
    mark(std::string("<stopped") + std::string(where) + " by " + sigabbrev_np(WSTOPSIG(status)) +
         (canonical() ? " cooked>" : " raw>"));
}

// The shell: session leader of the terminal. Exits with the job's status.
[[noreturn]] void shell(int sig, bool continue_in_background) {
    int ready[2];
    if (::pipe(ready) != 0) ::_exit(90);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        job(ready[1]);
    }
    ::setpgid(pid, pid);
    // Like a shell, it hands the terminal back and forth without being stopped itself.
    std::signal(SIGTTOU, SIG_IGN);
    ::tcsetpgrp(STDIN_FILENO, pid);
    struct pollfd p {
        ready[0], POLLIN, 0
    };
    char byte = 0;
    if (::poll(&p, 1, 10'000) != 1 || ::read(ready[0], &byte, 1) != 1) ::_exit(91);

    ::kill(pid, sig);
    mark_stop(wait_job(pid), "");
    if (continue_in_background) {
        ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
        ::kill(pid, SIGCONT);
        mark_stop(wait_job(pid), " in the background");
        ::tcsetpgrp(STDIN_FILENO, pid);
    }
    ::kill(pid, SIGCONT);
    const int status = wait_job(pid);
    ::_exit(status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : 100);
}

struct ShellRun {
    std::string output;  // everything written to the terminal after the job was ready
    int status = -1;     // the shell's exit code: the job's
};

ShellRun run_shell(int sig, bool continue_in_background) {
    const testing::PtyRun pty =
        testing::run_on_pty([=] { shell(sig, continue_in_background); }, 30s);
    ShellRun run;
    if (WIFEXITED(pty.status)) run.status = WEXITSTATUS(pty.status);
    const auto ready = pty.output.find("<ready>");
    if (ready != std::string::npos) run.output = pty.output.substr(ready);
    return run;
}

// Whether every one of `parts` is in `text`, each after the one before.
bool in_order(const std::string& text, std::initializer_list<std::string_view> parts) {
    std::size_t at = 0;
    for (std::string_view part : parts) {
        at = text.find(part, at);
        if (at == std::string::npos) return false;
        at += part.size();
    }
    return true;
}

constexpr std::string_view LEAVE = "\x1b[?1049l";
constexpr std::string_view SHOW = "\x1b[?25h";
constexpr std::string_view ENTER = "\x1b[?1049h";

// The job is a grandchild forked from the test process. Under ThreadSanitizer, whose
// signal delivery is deferred to its own interception points, a forked grandchild does not
// reliably serve the stop in time; the same path in the real binary is run under every
// build by the job-control end-to-end script.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_TSAN() \
    GTEST_SKIP() << "ThreadSanitizer defers signals in forked grandchildren; see job_control_e2e"
#else
#define SKIP_UNDER_TSAN() (void)0
#endif

TEST(JobControl, AStopGivesTheConsoleBackAndAContinueTakesItAgain) {
    SKIP_UNDER_TSAN();
    for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) {
        const ShellRun run = run_shell(sig, false);
        const std::string stopped = std::string("<stopped by ") + sigabbrev_np(sig) + " cooked>";
        EXPECT_TRUE(in_order(run.output, {LEAVE, SHOW, stopped, ENTER, "<repaint raw>"}))
            << sigabbrev_np(sig) << ": " << run.output;
        EXPECT_EQ(run.status, 0) << sigabbrev_np(sig);
    }
}

// Continued in the background, the job does not take the console from the shell: the
// terminal stops it again until it is in the foreground.
TEST(JobControl, ContinuedInTheBackgroundItWaitsForTheForeground) {
    SKIP_UNDER_TSAN();
    const ShellRun run = run_shell(SIGTSTP, true);
    EXPECT_TRUE(in_order(run.output,
                         {LEAVE, "<stopped by TSTP cooked>",
                          "<stopped in the background by TTOU cooked>", ENTER, "<repaint raw>"}))
        << run.output;
    EXPECT_GT(run.output.find(ENTER), run.output.find("<stopped in the background")) << run.output;
    EXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace tarnwick::term
