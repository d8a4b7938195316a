#include "term/backend.hpp"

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

// Everything the terminal needs to be usable again; async-signal-safe.
void restore_from_signal() {
    if (!g_raw_active) return;
    static constexpr char restore[] = "\x1b[0m\x1b[?1049l\x1b[?25h";
    ssize_t ignored = ::write(STDOUT_FILENO, restore, sizeof restore - 1);
    (void)ignored;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_termios);
    g_raw_active = 0;
}

void on_fatal_signal(int sig) {
    const int saved_errno = errno;
    restore_from_signal();
    for (std::size_t i = 0; i < RESTORING_SIGNALS.size(); ++i) {
        if (RESTORING_SIGNALS[i] != sig) continue;
        if (i < ENDING_SIGNALS) {
            ::sigaction(sig, &g_previous[i], nullptr);
        } else {
            struct sigaction fallback {};
            fallback.sa_handler = SIG_DFL;
            sigemptyset(&fallback.sa_mask);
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
        struct pollfd p {
            in_fd_, POLLIN, 0
        };
        const int rc = ::poll(&p, 1, static_cast<int>(wait.count()));
        if (rc < 0) {
            if (errno == EINTR) return false;  // a signal such as a resize: redraw now
            return os_error(errno);
        }
        if (rc == 0) {
            if (esc_wait) {
                decode(true);
                continue;
            }
            return false;
        }
        if (p.revents & (POLLERR | POLLNVAL)) return fail("terminal input failed");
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
