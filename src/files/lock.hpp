#pragma once

// Advisory whole-file locks (flock) between the program's own saves.

#include <chrono>

namespace tarnwick {

// A file system without flock (NFS without its lock service, some FUSE ones) says so with
// one of these; there the saves go on unlocked.
[[nodiscard]] bool is_lock_unsupported(int code);

// Takes the exclusive lock of `fd` within `wait`: 0, or the errno (EWOULDBLOCK when it stayed
// held). A file system without locks counts as taken.
[[nodiscard]] int lock_within(int fd, std::chrono::milliseconds wait);

}  // namespace tarnwick
