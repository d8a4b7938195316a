#pragma once

// The logging facade every module logs through. The process-wide logger (filter and
// file writer) is installed by the application; until then nothing is written.

#include <atomic>
#include <cstdint>
#include <memory>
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

void reset_site_caches() noexcept;

// The decision of one logging site, cached until the next logger is installed. The key
// holds the target's address and length and the level, so a site whose target or level
// varies only ever hits for the pair it last decided.
class SiteCache {
  public:
    [[nodiscard]] bool enabled(Level level, std::string_view target) noexcept {
        const std::uint64_t key = key_of(level, target);
        const std::uint64_t entry = entry_.load(std::memory_order_acquire);
        if ((entry & ~DECISION) == key) return (entry & DECISION) != 0;
        return decide(level, target, key);
    }

  private:
    static constexpr std::uint64_t DECISION = 1;
    static constexpr std::uint64_t VALID = 2;
    // User-space addresses fit in 48 bits; the low 16 bits carry the rest of the key.
    static std::uint64_t key_of(Level level, std::string_view target) noexcept {
        return (reinterpret_cast<std::uintptr_t>(target.data()) << 16) |
               ((target.size() & 0x7FF) << 5) | (static_cast<std::uint64_t>(level) << 2) | VALID;
    }
    bool decide(Level level, std::string_view target, std::uint64_t key) noexcept;

    friend void reset_site_caches() noexcept;
    std::atomic<std::uint64_t> entry_{0};
    std::atomic<bool> listed_{false};
    SiteCache* next_ = nullptr;  // written once, under the logger lock
};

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

#define TW_LOG(level, target, ...)                                                  \
    do {                                                                            \
        static ::tarnwick::log::detail::SiteCache tw_log_site_;                     \
        if (::tarnwick::log::may_log(level) && tw_log_site_.enabled(level, target)) \
            ::tarnwick::log::emit(level, target, ::fmt::format(__VA_ARGS__));       \
    } while (0)
#define TW_ERROR(target, ...) TW_LOG(::tarnwick::log::Level::Error, target, __VA_ARGS__)
#define TW_WARN(target, ...) TW_LOG(::tarnwick::log::Level::Warn, target, __VA_ARGS__)
#define TW_INFO(target, ...) TW_LOG(::tarnwick::log::Level::Info, target, __VA_ARGS__)
#define TW_DEBUG(target, ...) TW_LOG(::tarnwick::log::Level::Debug, target, __VA_ARGS__)
#define TW_TRACE(target, ...) TW_LOG(::tarnwick::log::Level::Trace, target, __VA_ARGS__)
