#pragma once

// The log file writer: one line per event, assembled in a per-thread buffer and handed
// to the file in a single write(2); and the process logger built on it and a filter.

#include <cstdint>
#include <string>
#include <string_view>

#include "log/filter.hpp"
#include "log/log.hpp"

namespace tarnwick::log {

// A point in time as seconds and microseconds since the Unix epoch, UTC.
struct LogTime {
    std::int64_t seconds = 0;
    std::uint32_t micros = 0;  // 0..999999
};

[[nodiscard]] LogTime log_time_now() noexcept;

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
[[nodiscard]] std::string_view level_word(Level level) noexcept;

// Appends "2025-03-14T09:30:00.000123Z  INFO target: message\n" to `out`.
void append_log_line(std::string& out, LogTime time, Level level, std::string_view target,
                     std::string_view message);

// Writes every byte of `data` to `fd`, going on after partial and interrupted writes.
// Gives 0, or the errno of the failed write.
int write_all(int fd, std::string_view data) noexcept;

// While the display owns the console, a failed line write is not reported over the live
// screen: failures are counted and reported once, with their count, when it is released.
void hold_console() noexcept;
void release_console() noexcept;

class FileLogger final : public Logger {
  public:
    // Takes ownership of `fd`. A non-empty `secret` is replaced in every message before it
    // is written, so a credential that reaches a log call never reaches the file.
    FileLogger(int fd, LogFilter filter, std::string secret = {});
    ~FileLogger() override;
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    [[nodiscard]] Level max_level() const noexcept override;
    [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept override;
    void write(Level level, std::string_view target, std::string_view message) noexcept override;

    [[nodiscard]] const LogFilter& filter() const noexcept { return filter_; }

  private:
    int fd_;
    LogFilter filter_;
    std::string secret_;
};

}  // namespace tarnwick::log
