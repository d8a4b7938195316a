/*
 * Keeps log output in memory for tests. CaptureLogger enables every level and every target, so
 * each log call reaches write, which appends under the mutex and wakes any wait_for. Its readers
 * lock the same mutex and match substrings of the message only. ScopedLogCapture installs a new
 * CaptureLogger through set_logger, keeps the logger that call hands back, and reinstates it when
 * destroyed.
 */
#pragma once

// A logger that keeps every line in memory, for tests that check what was logged.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace tarnwick::log {

struct CapturedLine {
    Level level;
    std::string target;
    std::string message;
};

class CaptureLogger final : public Logger {
public:
    [[nodiscard]] Level max_level() const noexcept override { return Level::Trace; }
    [[nodiscard]] bool enabled(Level, std::string_view) const noexcept override { return true; }
    void write(Level level, std::string_view target, std::string_view message) noexcept override {
        {
            std::lock_guard lock(mutex_);
            lines_.push_back({level, std::string(target), std::string(message)});
        }
        // Notified after the lock is released, so a woken wait_for can take the mutex at once.
        cv_.notify_all();
    }
    // Returns a copy, so the caller can iterate while other threads keep writing.
    [[nodiscard]] std::vector<CapturedLine> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Waits until some line's message contains `text`; true when one did in time.
    bool wait_for(std::string_view text, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        // The predicate rescans every line on each wake-up, so a line written before the call
        // counts too. At the timeout the result is the predicate's last value.
        return cv_.wait_for(lock, timeout, [&] {
            for (const auto& l : lines_)
                if (l.message.find(text) != std::string::npos) return true;
            return false;
        });
    }
    [[nodiscard]] bool contains(std::string_view text) const {
        std::lock_guard lock(mutex_);
        for (const auto& l : lines_)
            if (l.message.find(text) != std::string::npos) return true;
        return false;
    }
    // Counts matching lines, not occurrences: one line holding the text twice adds 1.
    [[nodiscard]] std::size_t count(std::string_view text) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& l : lines_)
            if (l.message.find(text) != std::string::npos) ++n;
        return n;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<CapturedLine> lines_;
};

// Installs a CaptureLogger for the scope and puts the previous logger back after.
class ScopedLogCapture {
public:
    ScopedLogCapture() : logger_(std::make_shared<CaptureLogger>()) {
        previous_ = set_logger(logger_);
    }
    ~ScopedLogCapture() { set_logger(previous_); }
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    CaptureLogger& operator*() const { return *logger_; }
    CaptureLogger* operator->() const { return logger_.get(); }

private:
    std::shared_ptr<CaptureLogger> logger_;
    std::shared_ptr<Logger> previous_;
};

}  // namespace tarnwick::log
