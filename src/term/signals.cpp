/*
 * Installs the display's signal handlers and keeps the actions they replaced. Ending and crash
 * handlers run the console restore handed to install_console_handlers, then raise the signal again
 * under its previous or the default action. Stop and continue handlers only set an atomic note and
 * write a byte to a nonblocking pipe whose read end job_control_wake_fd hands out; the display
 * later takes the notes with take_stop_request and take_continue. restore_previous_handlers puts
 * the saved actions back, and ScopedDefaultAction does so for one signal over a scope.
 */
#include "term/signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tarnwick::term {

namespace {

// Written before the handlers are installed; read by them.
std::atomic<ConsoleRestore> g_restore{nullptr};

// The actions the installs replaced; written only while none of our handlers can run.
struct sigaction g_previous_ending[kEndingSignals.size()];
struct sigaction g_previous_crash[kCrashSignals.size()];
struct sigaction g_previous_resize;
struct sigaction g_previous_stop[kStopSignals.size()];
struct sigaction g_previous_continue;
bool g_console_handlers = false;
bool g_job_handlers = false;

// A later stop signal overwrites an earlier one that has not been taken.
std::atomic<int> g_stop_request{0};  // the stop signal to take; 0 when none
std::atomic<bool> g_continued{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
                  std::atomic<ConsoleRestore>::is_always_lock_free,
              "touched from signal handlers");
// The input wait's wake-up: the handlers write a byte, the wait drains them. Kept for the
// life of the process.
int g_wake[2] = {-1, -1};

// Async-signal-safe.
struct sigaction default_action() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    return sa;
}

void restore_console() {
    if (const ConsoleRestore restore = g_restore.load()) restore();
}

// Delivered again once this handler returns, now with its previous action.
void on_ending_signal(int sig) {
    const int saved_errno = errno;
    restore_console();
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i)
        if (kEndingSignals[i] == sig) ::sigaction(sig, &g_previous_ending[i], nullptr);
    errno = saved_errno;
    ::raise(sig);
}

// Delivered again once this handler returns, now with the default action. A fault
// (SIGSEGV, SIGBUS, SIGFPE) also strikes again when the instruction is retried.
void on_crash_signal(int sig) {
    const int saved_errno = errno;
    restore_console();
    const struct sigaction fallback = default_action();
    ::sigaction(sig, &fallback, nullptr);
    errno = saved_errno;
    ::raise(sig);
}

// Does nothing itself: installed without SA_RESTART, the signal interrupts a blocked wait, where
// SIGWINCH's default action would discard it.
void on_resize(int) {}

void wake_input_wait() {
    // There is no pipe when pipe2 failed or the job control handlers were never installed; the
    // note then waits for the next wake-up.
    if (g_wake[1] < 0) return;
    // The pipe is nonblocking, so a write to a full pipe fails at once instead of blocking inside
    // a handler.
    const char byte = 0;
    // A full pipe wakes the wait just as well.
    ssize_t ignored = ::write(g_wake[1], &byte, 1);
    (void)ignored;
}

void on_stop_signal(int sig) {
    const int saved_errno = errno;
    g_stop_request.store(sig);
    wake_input_wait();
    errno = saved_errno;
}

void on_continue(int) {
    const int saved_errno = errno;
    g_continued.store(true);
    wake_input_wait();
    errno = saved_errno;
}

struct sigaction handler(void (*on_signal)(int)) {
    // No flags are set: without SA_RESTART a blocking call returns EINTR when one of these
    // handlers runs, and the handler stays installed after it fires.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    return sa;
}

}  // namespace

void install_console_handlers(ConsoleRestore restore) noexcept {
    // Stored before any install, so a handler that fires at once finds the restore.
    g_restore.store(restore);
    // No restoring handler is cut short by another.
    sigset_t restoring;
    sigemptyset(&restoring);
    for (int sig : kEndingSignals) sigaddset(&restoring, sig);
    for (int sig : kCrashSignals) sigaddset(&restoring, sig);

    struct sigaction ending = handler(on_ending_signal);
    ending.sa_mask = restoring;
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
        ::sigaction(kEndingSignals[i], &ending, &g_previous_ending[i]);
        // An ignored ending signal gets its ignore back at once; the saved action still holds it
        // for restore_previous_handlers.
        if (g_previous_ending[i].sa_handler == SIG_IGN)
            ::sigaction(kEndingSignals[i], &g_previous_ending[i], nullptr);
    }
    struct sigaction crash = handler(on_crash_signal);
    crash.sa_mask = restoring;
    for (std::size_t i = 0; i < kCrashSignals.size(); ++i)
        ::sigaction(kCrashSignals[i], &crash, &g_previous_crash[i]);
    const struct sigaction resize = handler(on_resize);
    ::sigaction(kResizeSignal, &resize, &g_previous_resize);
    g_console_handlers = true;
}

void install_job_control_handlers() noexcept {
    // The pipe is made once and kept. On failure both ends stay -1, so no wake-ups are written and
    // job_control_wake_fd returns -1.
    if (g_wake[0] < 0 && ::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
    g_stop_request.store(0);
    g_continued.store(false);
    const struct sigaction stop = handler(on_stop_signal);
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
        ::sigaction(kStopSignals[i], &stop, &g_previous_stop[i]);
        if (g_previous_stop[i].sa_handler == SIG_IGN)
            ::sigaction(kStopSignals[i], &g_previous_stop[i], nullptr);
    }
    const struct sigaction cont = handler(on_continue);
    ::sigaction(kContinueSignal, &cont, &g_previous_continue);
    g_job_handlers = true;
}

void restore_previous_handlers() noexcept {
    // Each group is restored only if it was installed, and its flag is cleared, so a second call
    // changes nothing.
    if (g_job_handlers) {
        for (std::size_t i = 0; i < kStopSignals.size(); ++i)
            ::sigaction(kStopSignals[i], &g_previous_stop[i], nullptr);
        ::sigaction(kContinueSignal, &g_previous_continue, nullptr);
        g_job_handlers = false;
    }
    if (g_console_handlers) {
        for (std::size_t i = 0; i < kEndingSignals.size(); ++i)
            ::sigaction(kEndingSignals[i], &g_previous_ending[i], nullptr);
        for (std::size_t i = 0; i < kCrashSignals.size(); ++i)
            ::sigaction(kCrashSignals[i], &g_previous_crash[i], nullptr);
        ::sigaction(kResizeSignal, &g_previous_resize, nullptr);
        g_console_handlers = false;
    }
}

int take_stop_request() noexcept {
    // Reads and clears in one step, so a signal landing between the read and the clear is not
    // lost.
    return g_stop_request.exchange(0);
}

bool take_continue() noexcept {
    return g_continued.exchange(false);
}

void note_continue() noexcept {
    g_continued.store(true);
}

void forget_continue() noexcept {
    g_continued.store(false);
}

int job_control_wake_fd() noexcept {
    return g_wake[0];
}

void drain_job_control_wake() noexcept {
    char chunk[64];
    // Reads until the nonblocking pipe is empty and read fails, or read returns 0; with no pipe
    // the first read fails at once.
    while (::read(g_wake[0], chunk, sizeof chunk) > 0) {
    }
}

ScopedDefaultAction::ScopedDefaultAction(int sig) noexcept : sig_(sig) {
    ::sigaction(sig_, nullptr, &previous_);
    // An ignored signal stays ignored; previous_ still holds that action, so the destructor
    // reinstalls it unchanged.
    if (previous_.sa_handler == SIG_IGN) return;
    const struct sigaction fallback = default_action();
    ::sigaction(sig_, &fallback, nullptr);
}

ScopedDefaultAction::~ScopedDefaultAction() {
    ::sigaction(sig_, &previous_, nullptr);
}

}  // namespace tarnwick::term
