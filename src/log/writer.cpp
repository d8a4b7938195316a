/*
 * Formats log lines and writes them to a file descriptor for the process-wide facade.
 * FileLogger::write stamps each message with UTC time, level and target, redacts its secret,
 * escapes the message and writes the whole line. A write failure goes to stderr; between
 * hold_console and release_console it is only counted, with its last errno, and summed up on
 * release.
 */
#include "log/writer.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <iterator>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/escape.hpp"

namespace tarnwick::log {

namespace {

constexpr std::string_view REDACTED = "[redacted]";

// Shared by every FileLogger and every thread.
std::atomic<bool> g_console_held{false};
std::atomic<std::uint64_t> g_held_failures{0};
std::atomic<int> g_held_code{0};  // the last failure's errno while held

void report_write_failure(int code) noexcept {
    if (g_console_held.load(std::memory_order_acquire)) {
        g_held_code.store(code, std::memory_order_relaxed);
        g_held_failures.fetch_add(1, std::memory_order_acq_rel);
        return;
    }
    try {
        std::string text =
            fmt::format("Unable to write to the log file: {}\n", os_error_text(code));
        (void)write_all(STDERR_FILENO, text);
    } catch (...) {
    }
}

}  // namespace

void hold_console() noexcept {
    g_console_held.store(true, std::memory_order_release);
}

void release_console() noexcept {
    g_console_held.store(false, std::memory_order_release);
    // exchange reads and zeroes the count in one step, so no failure is counted twice or lost
    // between reading and resetting.
    const std::uint64_t lost = g_held_failures.exchange(0, std::memory_order_acq_rel);
    if (lost == 0) return;
    const int code = g_held_code.load(std::memory_order_relaxed);
    try {
        std::string text = fmt::format(
            "Unable to write to the log file: {}; {} {} lost while the display was shown\n",
            os_error_text(code), lost, lost == 1 ? "line" : "lines");
        (void)write_all(STDERR_FILENO, text);
    } catch (...) {
    }
}

LogTime log_time_now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // Nanoseconds are truncated to microseconds, e.g. 123456789 ns gives 123456.
    return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec / 1000)};
}

std::string_view level_word(Level level) noexcept {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            // Four-letter words get a leading space so that every level takes five columns.
            return " WARN";
        case Level::Info:
            return " INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "TRACE";
}

void append_log_line(std::string& out, LogTime time, Level level, std::string_view target,
                     std::string_view message) {
    // Days to a civil date by hand: gmtime_r takes glibc's time-zone lock on every call.
    std::int64_t days = time.seconds / 86400;
    std::int64_t secs = time.seconds % 86400;
    // Division truncates toward zero, so for -1 s the remainder -1 becomes 86399 in day -1.
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    // The day count is shifted so that months run from March, putting any leap day last in its
    // year. Trace for 0 s: days 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, giving day 1,
    // month 1, year 369+1600+1 = 1970.
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    fmt::format_to(std::back_inserter(out),
                   "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: ", year, month, day,
                   secs / 3600, secs / 60 % 60, secs % 60, time.micros, level_word(level), target);
    // Every line stays one line, and peer text in it cannot drive the terminal that shows
    // the log.
    append_escaped(out, message, Newlines::Escape);
    out.push_back('\n');
}

int write_all(int fd, std::string_view data) noexcept {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // Returns the errno of the failing write; 0 means every byte went out.
            return errno;
        }
        // A write of zero bytes would loop forever, so it counts as an I/O error.
        if (n == 0) return EIO;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

FileLogger::FileLogger(int fd, LogFilter filter, std::string secret)
    : fd_(fd), filter_(std::move(filter)), secret_(std::move(secret)) {}

FileLogger::~FileLogger() {
    // The logger owns the descriptor; a negative fd is never closed.
    if (fd_ >= 0) ::close(fd_);
}

Level FileLogger::max_level() const noexcept {
    // The facade treats 0 as "nothing passes"; Off maps onto that.
    return static_cast<Level>(static_cast<std::uint8_t>(filter_.max_level()));
}

bool FileLogger::enabled(Level level, std::string_view target) const noexcept {
    return filter_.enabled(level, target);
}

void FileLogger::write(Level level, std::string_view target, std::string_view message) noexcept {
    try {
        // One buffer per thread, cleared and reused, so concurrent writers never share it and its
        // capacity is kept from line to line.
        thread_local std::string line;
        line.clear();
        const LogTime now = log_time_now();
        if (!secret_.empty() && message.find(secret_) != std::string_view::npos) {
            std::string clean(message);
            for (auto at = clean.find(secret_); at != std::string::npos;
                 at = clean.find(secret_, at + REDACTED.size()))
                clean.replace(at, secret_.size(), REDACTED);
            append_log_line(line, now, level, target, clean);
        } else {
            append_log_line(line, now, level, target, message);
        }
        // A failed line is reported but not retried.
        if (int code = write_all(fd_, line); code != 0) report_write_failure(code);
    } catch (...) {
        // Out of memory while formatting: the line is lost, logging goes on.
    }
}

}  // namespace tarnwick::log
