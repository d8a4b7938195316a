#pragma once

// What a child writes into a pipe, read until the last writer has closed it.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
