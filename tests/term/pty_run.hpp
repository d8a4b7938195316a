#pragma once

// A child process on a fresh pseudo-terminal, for tests of what the display's terminal
// set-up does to a real terminal.

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

namespace tarnwick::term::testing {

struct PtyRun {
    std::string output;            // everything the child wrote to its terminal
    int status = 0;                // as waitpid gives it
    bool canonical_after = false;  // the terminal's line mode once the child had gone
};

// Runs `child` (which must not return) in a forked process, the session leader of a new
// pseudo-terminal, and reads what it writes there until it has gone; after `limit` it is
// killed.
template <class Child>
PtyRun run_on_pty(Child child, std::chrono::seconds limit) {
    PtyRun run;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        child();
        ::_exit(127);
    }
    if (pid < 0) return run;
    const auto deadline = std::chrono::steady_clock::now() + limit;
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

}  // namespace tarnwick::term::testing
