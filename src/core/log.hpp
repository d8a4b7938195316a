#pragma once

// The logging facade every module logs through. The process-wide logger (filter and
// file writer) is installed by the application; until then nothing is written.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tarnwick::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

class Logger {
public:
    virtual ~Logger() = default;
    // The most verbose level any target may log at; a cheap pre-check.
    [[nodiscard]] virtual Level max_level() const noexcept = 0;
    [[nodiscard]] virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
    virtual void write(Level level, std::string_view target, std::string_view message) noexcept = 0;
};

namespace detail {
// 0 while no logger is installed, so filtered-out call sites cost one relaxed load.
extern std::atomic<int> max_level;
}  // namespace detail

[[nodiscard]] inline bool may_log(Level level) noexcept {
    return static_cast<int>(level) <= detail::max_level.load(std::memory_order_relaxed);
}
[[nodiscard]] bool enabled(Level level, std::string_view target) noexcept;
void emit(Level level, std::string_view target, std::string_view message) noexcept;

// Replaces the process-wide logger (nullptr removes it) and returns the previous one.
std::shared_ptr<Logger> set_logger(std::shared_ptr<Logger> logger);
[[nodiscard]] std::shared_ptr<Logger> current_logger();

}  // namespace tarnwick::log

#define TW_LOG(level, target, ...)                                                      \
    do {                                                                                \
        if (::tarnwick::log::may_log(level) && ::tarnwick::log::enabled(level, target)) \
            ::tarnwick::log::emit(level, target, ::fmt::format(__VA_ARGS__));           \
    } while (0)
#define TW_ERROR(target, ...) TW_LOG(::tarnwick::log::Level::Error, target, __VA_ARGS__)
#define TW_WARN(target, ...) TW_LOG(::tarnwick::log::Level::Warn, target, __VA_ARGS__)
#define TW_INFO(target, ...) TW_LOG(::tarnwick::log::Level::Info, target, __VA_ARGS__)
#define TW_DEBUG(target, ...) TW_LOG(::tarnwick::log::Level::Debug, target, __VA_ARGS__)
#define TW_TRACE(target, ...) TW_LOG(::tarnwick::log::Level::Trace, target, __VA_ARGS__)
