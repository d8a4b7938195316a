#pragma once

// What a child writes into a pipe, read until the last writer has closed it.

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
