#pragma once

// A forked child that reports to its parent on a pipe. `prepare`, run in the child first
// (another user, a mount namespace of its own), gives why the child could not be set up,
// or nothing. The child's first byte says which, so that the parent reports a case that
// cannot run here as a skip, never as a pass or a failure.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "support/read_to_end.hpp"

using ChildPrepare = std::function<std::optional<std::string>()>;

inline constexpr char kChildReadyByte = 'r';
inline constexpr char kChildSkipByte = 's';

struct ReportingChild {
    pid_t pid = -1;
    int said = -1;  // the parent's end of the pipe
};

// Forks the child: `prepare`, then the ready byte and `body` with the pipe's write end, or
// the skip byte and the reason. No child (pid -1) when none could be started.
inline ReportingChild start_reporting_child(const ChildPrepare& prepare,
                                            const std::function<void(int said)>& body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return {};
    }
    if (pid == 0) {
        ::close(pipe_fds[0]);
        if (auto reason = prepare ? prepare() : std::nullopt) {
            const std::string text = kChildSkipByte + *reason;
            (void)!::write(pipe_fds[1], text.data(), text.size());
            ::_exit(0);
        }
        (void)!::write(pipe_fds[1], &kChildReadyByte, 1);
        body(pipe_fds[1]);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    return {pid, pipe_fds[0]};
}

// How a child began: prepared and running its body, or not set up and why; neither when it
// ended or hung before it said.
struct ChildStart {
    bool ready = false;
    std::optional<std::string> skip;

    bool operator==(const ChildStart&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const ChildStart& start) {
        if (start.ready) return out << "ready";
        if (start.skip) return out << "skipped: " << *start.skip;
        return out << "no word from the child";
    }
};

inline const ChildStart kChildReady{true, std::nullopt};

// Waits up to `limit` for the child's first byte; after a skip, the reason has been read.
inline ChildStart wait_started(const ReportingChild& child, std::chrono::milliseconds limit) {
    pollfd p{child.said, POLLIN, 0};
    char first = 0;
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1 || ::read(child.said, &first, 1) != 1)
        return {};
    if (first == kChildReadyByte) return kChildReady;
    if (first == kChildSkipByte) return {false, read_to_end(child.said)};
    return {};
}

// Reaps the child, killed first when `kill`, and closes the parent's end: its wait status.
inline int end_child(ReportingChild& child, bool kill) {
    if (child.pid <= 0) return -1;  // never a kill of pid -1: that is every process we may signal
    if (kill) ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.said);
    return status;
}

// What a child that ran `body` said: the text `body` returned (or that a signal ended it),
// or why it could not be set up.
struct ChildReport {
    std::string said;
    std::optional<std::string> skip;
};

// Runs `body` in a forked child, after `prepare`, and gives its report.
inline ChildReport said_by_child(const ChildPrepare& prepare,
                                 const std::function<std::string()>& body) {
    ReportingChild child = start_reporting_child(prepare, [&](int said) {
        const std::string text = body();
        (void)!::write(said, text.data(), text.size());
    });
    if (child.pid < 0) return {"", "no child process could be started"};
    const std::string text = read_to_end(child.said);
    const int status = end_child(child, false);
    if (!WIFEXITED(status))
        return {"child ended by signal " + std::to_string(WTERMSIG(status)), std::nullopt};
    if (text.empty()) return {};
    if (text.front() == kChildSkipByte) return {"", text.substr(1)};
    if (text.front() == kChildReadyByte) return {text.substr(1), std::nullopt};
    return {text, std::nullopt};
}
