#pragma once

// Advisory whole-file locks (flock): a save holds the file's lock while it writes, and a load
// shares it while it reads.

#include <chrono>
#include <cstdint>

namespace tarnwick {

// Another save holds the lock for a page's write and a sync. A lock held longer than this is
// held by something else, and the save or load gives up waiting rather than hold the display.
inline constexpr std::chrono::milliseconds kLockWait{5000};

enum class LockKind : std::uint8_t {
    Shared,     // readers, beside each other
    Exclusive,  // a writer, alone
};

// The moment waiting for locks ends. Steps that one key press runs one after another share
// one, so that together they wait no longer than one of them may.
class LockDeadline {
  public:
    using Clock = std::chrono::steady_clock;

    [[nodiscard]] static LockDeadline after(std::chrono::milliseconds wait) {
        return LockDeadline(Clock::now() + wait);
    }
    [[nodiscard]] bool passed() const { return Clock::now() >= at_; }

  private:
    explicit LockDeadline(Clock::time_point at) : at_(at) {}
    Clock::time_point at_;
};

// A file system without flock (NFS without its lock service, some FUSE ones) says so with
// one of these; there the saves go on unlocked.
[[nodiscard]] bool is_lock_unsupported(int code);

// Takes the lock of `fd` of that kind by `deadline`, trying at least once: 0, or the errno
// (EWOULDBLOCK when a conflicting one stayed held). A file system without locks counts as
// taken.
[[nodiscard]] int lock_within(int fd, LockKind kind, LockDeadline deadline);

}  // namespace tarnwick
