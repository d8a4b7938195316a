#pragma once

// Signals held back on the calling thread for a scope. A thread starts with its creator's
// mask, so creating threads inside one keeps the held signals off them for good.

#include <pthread.h>
#include <signal.h>

#include <initializer_list>
#include <span>

namespace tarnwick {

class ScopedSignalMask {
  public:
    // Holds back `signals` in addition to those already held.
    explicit ScopedSignalMask(std::initializer_list<int> signals) noexcept
        : ScopedSignalMask(std::span<const int>(signals.begin(), signals.size())) {}
    explicit ScopedSignalMask(std::span<const int> signals) noexcept {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : signals) sigaddset(&set, sig);
        ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    // Holds back every signal that can be held.
    [[nodiscard]] static ScopedSignalMask all() noexcept { return ScopedSignalMask(); }

    ScopedSignalMask(ScopedSignalMask&& other) noexcept
        : previous_(other.previous_), active_(other.active_) {
        other.active_ = false;
    }
    ScopedSignalMask(const ScopedSignalMask&) = delete;
    ScopedSignalMask& operator=(const ScopedSignalMask&) = delete;
    ScopedSignalMask& operator=(ScopedSignalMask&&) = delete;
    ~ScopedSignalMask() { restore(); }

    // Puts the mask from before back now; a signal held back and pending is taken here.
    void restore() noexcept {
        if (active_) ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
        active_ = false;
    }

  private:
    ScopedSignalMask() noexcept {
        sigset_t set;
        sigfillset(&set);
        ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }

    sigset_t previous_{};
    bool active_ = true;
};

}  // namespace tarnwick
