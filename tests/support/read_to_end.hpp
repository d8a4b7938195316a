#pragma once

// What a child writes into a pipe, read until the last writer has closed it.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>

inline std::string read_to_end(int fd) {
    std::string out;
    char chunk[256];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
}

// The parent's side of a forked child that reports on a pipe: closes the write end `write_fd`,
// reads what the child said from `read_fd` and reaps it. A child that a signal ended says so.
inline std::string child_said(pid_t pid, int read_fd, int write_fd) {
    ::close(write_fd);
    const std::string said = read_to_end(read_fd);
    ::close(read_fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status));
    return said;
}

// Runs `body` in a forked child and gives what it said: the text `body` returns, or "skip: "
// and why when `prepare`, run in the child first (another user, a mount namespace of its
// own), gives a reason.
inline std::string said_by_child(const std::function<std::optional<std::string>()>& prepare,
                                 const std::function<std::string()>& body) {
    int out[2];
    if (::pipe(out) != 0) return "skip: no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        const auto reason = prepare ? prepare() : std::nullopt;
        const std::string said = reason ? "skip: " + *reason : body();
        (void)!::write(out[1], said.data(), said.size());
        ::_exit(0);
    }
    return child_said(pid, out[0], out[1]);
}
