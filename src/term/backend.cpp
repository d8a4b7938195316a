#include "term/backend.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/signal_mask.hpp"
#include "term/signals.hpp"

namespace tarnwick::term {

namespace {

// The console's errors carry the system's description alone.
std::unexpected<Error> console_error(int err) {
    return fail(std::strerror(err));
}

// State the signal handlers restore from; written only while no handler can run.
struct termios g_saved_termios;
volatile std::sig_atomic_t g_raw_active = 0;
struct termios g_raw_termios;

// What the screen needs to be usable again.
constexpr std::string_view RESTORE_SCREEN = "\x1b[0m\x1b[?1049l\x1b[?25h";

// How long a write waits for a full console to take bytes before it tries again.
constexpr std::chrono::milliseconds kConsoleWritableWait{100};

// Everything the terminal needs to be usable again; async-signal-safe.
void restore_from_signal() noexcept {
    if (!g_raw_active) return;
    ssize_t ignored = ::write(STDOUT_FILENO, RESTORE_SCREEN.data(), RESTORE_SCREEN.size());
    (void)ignored;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_termios);
    g_raw_active = 0;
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
    if (::tcgetattr(in_fd_, &t) != 0) return console_error(errno);
    g_saved_termios = t;
    ::cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    install_console_handlers(&restore_from_signal);
    g_raw_active = 1;
    if (::tcsetattr(in_fd_, TCSANOW, &t) != 0) {
        const int err = errno;
        g_raw_active = 0;
        restore_previous_handlers();
        return console_error(err);
    }
    g_raw_termios = t;
    install_job_control_handlers();
    return {};
}

Result<void> TtyBackend::disable_raw_mode() {
    if (!g_raw_active) return {};
    const int rc = ::tcsetattr(in_fd_, TCSANOW, &g_saved_termios);
    const int err = errno;
    // The alternate screen is still on until the caller leaves it; the handlers stay
    // only while raw mode is on.
    g_raw_active = 0;
    restore_previous_handlers();
    if (rc != 0) return console_error(err);
    return {};
}

Result<void> TtyBackend::follow_job_control() {
    if (const int sig = take_stop_request(); sig != 0) suspend(sig);
    if (take_continue()) return resume();
    return {};
}

void TtyBackend::suspend(int sig) {
    // Held back while the console is given back, so that this works from the background
    // too; the stop comes once they are let through.
    ScopedSignalMask held(kBackgroundConsoleSignals);
    (void)write(RESTORE_SCREEN);  // a console that takes nothing fails the next frame
    ::tcsetattr(in_fd_, TCSANOW, &g_saved_termios);
    g_raw_active = 0;
    {
        const ScopedDefaultAction stop(sig);
        ::raise(sig);
        held.restore();
    }
    // Continued; or never stopped, as an orphaned process group does not stop.
    note_continue();
}

Result<void> TtyBackend::resume() {
    // In the background the console is not ours: there tcsetattr raises SIGTTOU, whose
    // default action stops the process again until it is brought to the foreground.
    int rc = 0;
    int err = 0;
    {
        const ScopedDefaultAction stop(SIGTTOU);
        g_raw_active = 1;
        do {
            rc = ::tcsetattr(in_fd_, TCSANOW, &g_raw_termios);
        } while (rc != 0 && errno == EINTR);
        err = errno;
    }
    if (rc != 0) return console_error(err);
    if (auto r = write(ENTER_ALTERNATE_SCREEN); !r) return r;
    screen_lost_ = true;
    // A continue that came while this ran (a stop in the background) is served by it.
    forget_continue();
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
                ::poll(&p, 1, static_cast<int>(kConsoleWritableWait.count()));
                continue;
            }
            return console_error(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<Size> TtyBackend::size() {
    struct winsize ws {};
    if (::ioctl(out_fd_, TIOCGWINSZ, &ws) != 0 && ::ioctl(in_fd_, TIOCGWINSZ, &ws) != 0)
        return console_error(errno);
    return Size{ws.ws_col, ws.ws_row};
}

Result<void> TtyBackend::read_available() {
    char chunk[1024];
    const ssize_t n = ::read(in_fd_, chunk, sizeof chunk);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) return {};
        return console_error(errno);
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
        struct pollfd p[2] = {{in_fd_, POLLIN, 0}, {job_control_wake_fd(), POLLIN, 0}};
        const int rc = ::poll(p, 2, static_cast<int>(wait.count()));
        if (rc < 0) {
            if (errno == EINTR) return false;  // a signal such as a resize: redraw now
            return console_error(errno);
        }
        if (p[1].revents & POLLIN) {
            // A stop or a continue: taken now, and the caller redraws.
            drain_job_control_wake();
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
