#include "files/lock.hpp"

#include <sys/file.h>

#include <cerrno>
#include <thread>

namespace tarnwick {

namespace {

// Short against a save's hold (a page written and synced), so a waiter goes on soon after.
constexpr auto kLockRetry = std::chrono::milliseconds(2);

}  // namespace

bool is_lock_unsupported(int code) {
    return code == ENOLCK || code == EOPNOTSUPP || code == EINVAL;
}

int lock_within(int fd, LockKind kind, LockDeadline deadline) {
    const int operation = kind == LockKind::Shared ? LOCK_SH : LOCK_EX;
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0) return 0;
        const int code = errno;
        if (code == EINTR) continue;
        if (is_lock_unsupported(code)) return 0;
        if (code != EWOULDBLOCK) return code;
        if (deadline.passed()) return EWOULDBLOCK;
        std::this_thread::sleep_for(kLockRetry);
    }
}

}  // namespace tarnwick
