#pragma once

// The console operations the display uses, and the real one on a POSIX terminal.

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "term/geometry.hpp"
#include "term/keys.hpp"

namespace tarnwick::term {

inline constexpr std::string_view ENTER_ALTERNATE_SCREEN = "\x1b[?1049h";
inline constexpr std::string_view LEAVE_ALTERNATE_SCREEN = "\x1b[?1049l";
inline constexpr std::string_view HIDE_CURSOR = "\x1b[?25l";
inline constexpr std::string_view SHOW_CURSOR = "\x1b[?25h";
inline constexpr std::string_view CLEAR_SCREEN = "\x1b[0m\x1b[2J";

struct Event {
    enum class Kind { Key, Resize };
    Kind kind = Kind::Key;
    KeyEvent key;
};

class Backend {
  public:
    virtual ~Backend() = default;
    virtual Result<void> enable_raw_mode() = 0;
    virtual Result<void> disable_raw_mode() = 0;
    // Writes all of `bytes` to the console, in one write where the console takes it.
    virtual Result<void> write(std::string_view bytes) = 0;
    virtual Result<Size> size() = 0;
    // Whether an event is ready within `timeout`.
    virtual Result<bool> poll(std::chrono::milliseconds timeout) = 0;
    // The next event; call after poll returned true.
    virtual Result<Event> read() = 0;
    // False when colour codes must not be written.
    [[nodiscard]] virtual bool colors() const = 0;
    // True once after the console was given back and taken again (a stop and a continue):
    // the screen holds nothing of the last frame, and the cursor shows.
    virtual bool take_screen_lost() { return false; }
};

// The process's own terminal: input from standard input, output to standard output.
// While raw mode is on, SIGINT, SIGTERM and SIGHUP first restore the terminal (raw mode
// off, alternate screen left, cursor shown) and then take their previous action; the crash
// signals SIGQUIT, SIGABRT, SIGSEGV, SIGBUS and SIGFPE restore it and take the default one.
// A stop signal (SIGTSTP, SIGTTIN, SIGTTOU) is taken at the next wait for input: the
// terminal is restored, then the process stops; once continued, the wait takes raw mode
// and the alternate screen again, and the next draw repaints every cell.
class TtyBackend final : public Backend {
  public:
    TtyBackend();
    ~TtyBackend() override;
    TtyBackend(const TtyBackend&) = delete;
    TtyBackend& operator=(const TtyBackend&) = delete;

    Result<void> enable_raw_mode() override;
    Result<void> disable_raw_mode() override;
    Result<void> write(std::string_view bytes) override;
    Result<Size> size() override;
    Result<bool> poll(std::chrono::milliseconds timeout) override;
    Result<Event> read() override;
    [[nodiscard]] bool colors() const override { return colors_; }
    bool take_screen_lost() override;

  private:
    // Takes a stop or continue noted by the signal handlers.
    Result<void> follow_job_control();
    void suspend(int sig);
    Result<void> resume();
    Result<void> read_available();
    void decode(bool settle);

    int in_fd_;
    int out_fd_;
    bool colors_;
    std::string pending_;
    // Whether `pending_` settles at ESC_SEQUENCE_TIMEOUT (else it waits for a byte).
    bool pending_times_out_ = false;
    std::chrono::steady_clock::time_point last_byte_{};
    std::vector<KeyEvent> ready_;
    bool screen_lost_ = false;
};

// True unless NO_COLOR holds a non-empty value.
[[nodiscard]] bool colors_from_environment();

}  // namespace tarnwick::term
