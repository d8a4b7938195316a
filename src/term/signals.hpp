#pragma once

// The display's signals: which ones it takes, what their handlers do, and the set that the
// rest of the process holds back so that they reach only the thread that runs the display.
// Nothing here touches the console; the console's own restore is handed in.

#include <signal.h>

#include <algorithm>
#include <array>
#include <cstddef>

namespace tarnwick::term {

// Ending signals restore the console, then take their previous action.
inline constexpr std::array<int, 3> kEndingSignals{SIGINT, SIGTERM, SIGHUP};
// Crash signals restore the console, then take the default one (a core dump or the end),
// so a crash never leaves the console raw, on the alternate screen, with the cursor hidden.
inline constexpr std::array<int, 5> kCrashSignals{SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE};
// Stop signals and the continue only note themselves and wake the input wait; the display
// gives the console back and stops, or takes it again, between two frames.
inline constexpr std::array<int, 3> kStopSignals{SIGTSTP, SIGTTIN, SIGTTOU};
inline constexpr int kContinueSignal = SIGCONT;
// Cuts the input wait short, so a new size is drawn at once.
inline constexpr int kResizeSignal = SIGWINCH;
// What the terminal sends a background process that reads it or sets its modes.
inline constexpr std::array<int, 2> kBackgroundConsoleSignals{SIGTTIN, SIGTTOU};

namespace signals_detail {

template <std::size_t... N>
constexpr auto joined(const std::array<int, N>&... lists) {
    std::array<int, (N + ...)> out{};
    std::size_t at = 0;
    ((std::ranges::copy(lists, out.begin() + static_cast<std::ptrdiff_t>(at)), at += N), ...);
    return out;
}

template <std::size_t N>
constexpr bool has(const std::array<int, N>& list, int sig) {
    return std::ranges::find(list, sig) != list.end();
}

template <std::size_t N>
constexpr bool distinct(const std::array<int, N>& list) {
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = i + 1; j < N; ++j)
            if (list[i] == list[j]) return false;
    return true;
}

}  // namespace signals_detail

// Every signal the display installs a handler for.
inline constexpr auto kHandledSignals =
    signals_detail::joined(kEndingSignals, kCrashSignals, kStopSignals, std::array{kContinueSignal},
                           std::array{kResizeSignal});
static_assert(signals_detail::distinct(kHandledSignals), "a signal has one handler");

// Raised on the thread that faults (SIGSEGV, SIGBUS, SIGFPE) or calls abort (SIGABRT), so
// their handler runs there whatever the other threads hold back; a fault held back would
// end the process without running it. No thread holds these back.
inline constexpr std::array<int, 4> kFaultSignals{SIGABRT, SIGSEGV, SIGBUS, SIGFPE};
static_assert(std::ranges::all_of(kFaultSignals,
                                  [](int sig) { return signals_detail::has(kCrashSignals, sig); }),
              "the fault signals are crash signals the display handles");

// The handled signals that reach the main thread only: every other thread holds them back,
// so a handler that restores the console never runs beside a frame another thread writes,
// and a resize cuts the display's own wait short.
inline constexpr auto kMainThreadSignals = [] {
    std::array<int, kHandledSignals.size() - kFaultSignals.size()> out{};
    std::size_t at = 0;
    for (int sig : kHandledSignals)
        if (!signals_detail::has(kFaultSignals, sig)) out[at++] = sig;
    return out;
}();

// The console's restore, run first by the ending and crash handlers; async-signal-safe.
using ConsoleRestore = void (*)() noexcept;

// Installs the ending, crash and resize handlers. An ending signal the process ignores
// (SIGHUP under nohup) stays ignored.
void install_console_handlers(ConsoleRestore restore) noexcept;

// Installs the stop and continue handlers and clears what they noted before. A stop signal
// the process ignores stays ignored. Installed once the console is raw: started in the
// background, the terminal's own SIGTTOU has to stop the process before it takes the
// console, not a handler.
void install_job_control_handlers() noexcept;

// Puts back every action the two installs replaced.
void restore_previous_handlers() noexcept;

// The stop signal noted since the last call; 0 when none.
[[nodiscard]] int take_stop_request() noexcept;
// Whether a continue was noted since the last call.
[[nodiscard]] bool take_continue() noexcept;
// Notes a continue, as the handler does: the process stopped and went on, or never stopped.
void note_continue() noexcept;
// Drops a noted continue, which the caller has served.
void forget_continue() noexcept;

// Readable once a stop or continue was noted (-1 without job control handlers); drain it
// before taking the notes.
[[nodiscard]] int job_control_wake_fd() noexcept;
void drain_job_control_wake() noexcept;

// `sig` takes its default action for the scope, unless the process ignores it.
class ScopedDefaultAction {
  public:
    explicit ScopedDefaultAction(int sig) noexcept;
    ~ScopedDefaultAction();
    ScopedDefaultAction(const ScopedDefaultAction&) = delete;
    ScopedDefaultAction& operator=(const ScopedDefaultAction&) = delete;

  private:
    int sig_;
    struct sigaction previous_ {};
};

}  // namespace tarnwick::term
