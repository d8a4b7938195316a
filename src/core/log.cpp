/*
 * Holds the installed logger behind one mutex. set_logger also publishes its max level, so may_log
 * filters with one relaxed load. Callers copy the shared_ptr under the lock and write outside it.
 */
#include "core/log.hpp"

#include <mutex>

namespace tarnwick::log {

namespace detail {
std::atomic<int> max_level{0};
}  // namespace detail

namespace {

std::mutex& logger_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<Logger>& logger_slot() {
    static std::shared_ptr<Logger> slot;
    return slot;
}

}  // namespace

std::shared_ptr<Logger> set_logger(std::shared_ptr<Logger> logger) {
    std::lock_guard lock(logger_mutex());
    // Zero when none is installed, so may_log rejects every level, the lowest being 1.
    detail::max_level.store(logger ? static_cast<int>(logger->max_level()) : 0,
                            std::memory_order_relaxed);
    std::swap(logger_slot(), logger);
    return logger;
}

std::shared_ptr<Logger> current_logger() {
    std::lock_guard lock(logger_mutex());
    return logger_slot();
}

bool enabled(Level level, std::string_view target) noexcept {
    // The copy keeps this logger alive through the call even if set_logger replaces it meanwhile.
    auto logger = current_logger();
    return logger && logger->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message) noexcept {
    if (auto logger = current_logger()) logger->write(level, target, message);
}

}  // namespace tarnwick::log
