#include "term/backend.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/signal_mask.hpp"

namespace tarnwick::term {

namespace {

std::unexpected<Error> os_error(int err) {
    return fail(std::strerror(err));
}

// State the signal handler restores from; written only while no handler can run.
struct termios g_saved_termios;
volatile std::sig_atomic_t g_raw_active = 0;
// Ending signals take their previous action once the terminal is restored; crash
// signals take the default one (a core dump or the end), so a crash never leaves the
// console raw, on the alternate screen, with the cursor hidden.
constexpr std::array<int, 8> RESTORING_SIGNALS{SIGINT,  SIGTERM, SIGHUP, SIGQUIT,
                                               SIGABRT, SIGSEGV, SIGBUS, SIGFPE};
constexpr std::size_t ENDING_SIGNALS = 3;
struct sigaction g_previous[RESTORING_SIGNALS.size()];
struct sigaction g_previous_winch;

// What the screen needs to be usable again.
constexpr std::string_view RESTORE_SCREEN = "\x1b[0m\x1b[?1049l\x1b[?25h";

// Job control. The stop signals and SIGCONT only note themselves and wake the input wait;
// the main thread then gives the console back and stops, or takes it again, between two
// frames. So nothing reaches the console from a handler, which could land on any thread
// in the middle of a frame's write.
constexpr std::array<int, 3> STOP_SIGNALS{SIGTSTP, SIGTTIN, SIGTTOU};
struct sigaction g_previous_stop[STOP_SIGNALS.size()];
struct sigaction g_previous_cont;
bool g_job_handlers = false;
std::atomic<int> g_stop_request{0};  // the stop signal to take; 0 when none
std::atomic<bool> g_continued{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "touched from signal handlers");
// The input wait's wake-up: the handlers write a byte, the wait drains them. Kept for the
// life of the process.
int g_wake[2] = {-1, -1};
struct termios g_raw_termios;

// Everything the terminal needs to be usable again; async-signal-safe.
void restore_from_signal() {
    if (!g_raw_active) return;
    ssize_t ignored = ::write(STDOUT_FILENO, RESTORE_SCREEN.data(), RESTORE_SCREEN.size());
    (void)ignored;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_termios);
    g_raw_active = 0;
}

// Async-signal-safe.
struct sigaction default_action() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    return sa;
}

void on_fatal_signal(int sig) {
    const int saved_errno = errno;
    restore_from_signal();
    for (std::size_t i = 0; i < RESTORING_SIGNALS.size(); ++i) {
        if (RESTORING_SIGNALS[i] != sig) continue;
        if (i < ENDING_SIGNALS) {
            ::sigaction(sig, &g_previous[i], nullptr);
        } else {
            const struct sigaction fallback = default_action();
            ::sigaction(sig, &fallback, nullptr);
        }
    }
    errno = saved_errno;
    // Delivered again once this handler returns, now with its previous action. A fault
    // (SIGSEGV, SIGBUS, SIGFPE) also strikes again when the instruction is retried.
    ::raise(sig);
}

// Interrupts the input wait so a resize is drawn at once.
void on_winch(int) {}

void wake_input_wait() {
    if (g_wake[1] < 0) return;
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

void drain_wake_pipe() {
    char chunk[64];
    while (::read(g_wake[0], chunk, sizeof chunk) > 0) {
    }
}

// Installed once raw mode is on: started in the background, the terminal's own SIGTTOU
// has to stop the process before it takes the console, not a handler.
void install_job_handlers() {
    if (g_wake[0] < 0 && ::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
    g_stop_request.store(0);
    g_continued.store(false);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < STOP_SIGNALS.size(); ++i) {
        ::sigaction(STOP_SIGNALS[i], &sa, &g_previous_stop[i]);
        // A stop signal the process ignores stays ignored.
        if (g_previous_stop[i].sa_handler == SIG_IGN)
            ::sigaction(STOP_SIGNALS[i], &g_previous_stop[i], nullptr);
    }
    struct sigaction cont {};
    cont.sa_handler = on_continue;
    sigemptyset(&cont.sa_mask);
    ::sigaction(SIGCONT, &cont, &g_previous_cont);
    g_job_handlers = true;
}

void remove_job_handlers() {
    if (!g_job_handlers) return;
    for (std::size_t i = 0; i < STOP_SIGNALS.size(); ++i)
        ::sigaction(STOP_SIGNALS[i], &g_previous_stop[i], nullptr);
    ::sigaction(SIGCONT, &g_previous_cont, nullptr);
    g_job_handlers = false;
}

void install_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : RESTORING_SIGNALS) sigaddset(&sa.sa_mask, s);
    for (std::size_t i = 0; i < RESTORING_SIGNALS.size(); ++i) {
        ::sigaction(RESTORING_SIGNALS[i], &sa, &g_previous[i]);
        // An ending signal the process ignores (SIGHUP under nohup) stays ignored.
        if (i < ENDING_SIGNALS && g_previous[i].sa_handler == SIG_IGN)
            ::sigaction(RESTORING_SIGNALS[i], &g_previous[i], nullptr);
    }
    struct sigaction winch {};
    winch.sa_handler = on_winch;
    sigemptyset(&winch.sa_mask);
    ::sigaction(SIGWINCH, &winch, &g_previous_winch);
}

void remove_handlers() {
    remove_job_handlers();
    for (std::size_t i = 0; i < RESTORING_SIGNALS.size(); ++i)
        ::sigaction(RESTORING_SIGNALS[i], &g_previous[i], nullptr);
    ::sigaction(SIGWINCH, &g_previous_winch, nullptr);
}

}  // namespace

bool colors_from_environment() {
    const char* v = std::getenv("NO_COLOR");
    return v == nullptr || *v == '\0';
}

TtyBackend::TtyBackend()
    : in_fd_(STDIN_FILENO), out_fd_(STDOUT_FILENO), colors_(colors_from_environment()) {}

TtyBackend::~TtyBackend() {
    // A failure, even one that cannot allocate its error, is dropped: teardown never throws.
    try {
        if (g_raw_active) (void)disable_raw_mode();
    } catch (...) {
    }
}

Result<void> TtyBackend::enable_raw_mode() {
    if (g_raw_active) return {};
    struct termios t;
    if (::tcgetattr(in_fd_, &t) != 0) return os_error(errno);
    g_saved_termios = t;
    ::cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    install_handlers();
    g_raw_active = 1;
    if (::tcsetattr(in_fd_, TCSANOW, &t) != 0) {
        const int err = errno;
        g_raw_active = 0;
        remove_handlers();
        return os_error(err);
    }
    g_raw_termios = t;
    install_job_handlers();
    return {};
}

Result<void> TtyBackend::disable_raw_mode() {
    if (!g_raw_active) return {};
    const int rc = ::tcsetattr(in_fd_, TCSANOW, &g_saved_termios);
    const int err = errno;
    // The alternate screen is still on until the caller leaves it; the handlers stay
    // only while raw mode is on.
    g_raw_active = 0;
    remove_handlers();
    if (rc != 0) return os_error(err);
    return {};
}

Result<void> TtyBackend::follow_job_control() {
    if (const int sig = g_stop_request.exchange(0); sig != 0) suspend(sig);
    if (g_continued.exchange(false)) return resume();
    return {};
}

void TtyBackend::suspend(int sig) {
    // Held back while the console is given back, so that this works from the background
    // too; the stop comes once they are let through.
    ScopedSignalMask held({SIGTTIN, SIGTTOU});
    (void)write(RESTORE_SCREEN);  // a console that takes nothing fails the next frame
    ::tcsetattr(in_fd_, TCSANOW, &g_saved_termios);
    g_raw_active = 0;
    const struct sigaction stop = default_action();
    struct sigaction ours {};
    ::sigaction(sig, &stop, &ours);
    ::raise(sig);
    held.restore();
    // Continued; or never stopped, as an orphaned process group does not stop.
    ::sigaction(sig, &ours, nullptr);
    g_continued.store(true);
}

Result<void> TtyBackend::resume() {
    // In the background the console is not ours: there tcsetattr raises SIGTTOU, whose
    // default action stops the process again until it is brought to the foreground.
    const struct sigaction stop = default_action();
    struct sigaction ours {};
    ::sigaction(SIGTTOU, nullptr, &ours);
    if (ours.sa_handler != SIG_IGN) ::sigaction(SIGTTOU, &stop, nullptr);
    g_raw_active = 1;
    int rc = 0;
    do {
        rc = ::tcsetattr(in_fd_, TCSANOW, &g_raw_termios);
    } while (rc != 0 && errno == EINTR);
    const int err = errno;
    ::sigaction(SIGTTOU, &ours, nullptr);
    if (rc != 0) return os_error(err);
    if (auto r = write(ENTER_ALTERNATE_SCREEN); !r) return r;
    screen_lost_ = true;
    // A continue that came while this ran (a stop in the background) is served by it.
    g_continued.store(false);
    return {};
}

bool TtyBackend::take_screen_lost() {
    return std::exchange(screen_lost_, false);
}

Result<void> TtyBackend::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(out_fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                struct pollfd p {
                    out_fd_, POLLOUT, 0
                };
                ::poll(&p, 1, 100);
                continue;
            }
            return os_error(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<Size> TtyBackend::size() {
    struct winsize ws {};
    if (::ioctl(out_fd_, TIOCGWINSZ, &ws) != 0 && ::ioctl(in_fd_, TIOCGWINSZ, &ws) != 0)
        return os_error(errno);
    return Size{ws.ws_col, ws.ws_row};
}

Result<void> TtyBackend::read_available() {
    char chunk[1024];
    const ssize_t n = ::read(in_fd_, chunk, sizeof chunk);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) return {};
        return os_error(errno);
    }
    if (n == 0) return fail("end of terminal input");
    pending_.append(chunk, static_cast<std::size_t>(n));
    last_byte_ = std::chrono::steady_clock::now();
    return {};
}

void TtyBackend::decode(bool settle) {
    const auto since = settle ? ESC_SEQUENCE_TIMEOUT
                              : std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - last_byte_);
    DecodedKeys d = decode_keys(pending_, since);
    pending_.erase(0, d.consumed);
    pending_times_out_ = d.rest_times_out;
    ready_.insert(ready_.end(), d.events.begin(), d.events.end());
}

Result<bool> TtyBackend::poll(std::chrono::milliseconds timeout) {
    using clock = std::chrono::steady_clock;
    if (auto r = follow_job_control(); !r) return std::unexpected(r.error());
    const auto deadline = clock::now() + timeout;
    while (ready_.empty()) {
        auto now = clock::now();
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        bool esc_wait = false;
        if (!pending_.empty() && pending_times_out_) {
            // An unfinished escape sequence: wait only until it has timed out.
            const auto esc_left = std::chrono::duration_cast<std::chrono::milliseconds>(
                last_byte_ + ESC_SEQUENCE_TIMEOUT - now);
            if (esc_left <= std::chrono::milliseconds::zero()) {
                decode(true);
                continue;
            }
            if (esc_left < wait) {
                wait = esc_left;
                esc_wait = true;
            }
        }
        if (wait < std::chrono::milliseconds::zero()) return false;
        struct pollfd p[2] = {{in_fd_, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
        const int rc = ::poll(p, 2, static_cast<int>(wait.count()));
        if (rc < 0) {
            if (errno == EINTR) return false;  // a signal such as a resize: redraw now
            return os_error(errno);
        }
        if (p[1].revents & POLLIN) {
            // A stop or a continue: taken now, and the caller redraws.
            drain_wake_pipe();
            if (auto r = follow_job_control(); !r) return std::unexpected(r.error());
            return false;
        }
        if (rc == 0) {
            if (esc_wait) {
                decode(true);
                continue;
            }
            return false;
        }
        if (p[0].revents & (POLLERR | POLLNVAL)) return fail("terminal input failed");
        if (auto r = read_available(); !r) return std::unexpected(r.error());
        decode(false);
    }
    return true;
}

Result<Event> TtyBackend::read() {
    if (ready_.empty()) {
        auto r = poll(std::chrono::hours(1));
        while (r && !*r) r = poll(std::chrono::hours(1));
        if (!r) return std::unexpected(r.error());
    }
    Event ev{Event::Kind::Key, ready_.front()};
    ready_.erase(ready_.begin());
    return ev;
}

}  // namespace tarnwick::term
