#include "log/log.hpp"

#include <mutex>

#include "core/runtime.hpp"

namespace tarnwick::log {

namespace detail {
std::atomic<int> max_level{0};
}  // namespace detail

namespace {

std::atomic<std::uint64_t> g_generation{0};
detail::SiteCache* g_sites = nullptr;  // every site that has decided once; under the lock

std::mutex& logger_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<Logger>& logger_slot() {
    static std::shared_ptr<Logger> slot;
    return slot;
}

// A task's exception is an error of the program, under its top target.
void report_task_failure(std::string_view line) noexcept {
    TW_ERROR("tarnwick", "{}", line);
}

}  // namespace

namespace detail {

void reset_site_caches() noexcept {
    g_generation.fetch_add(1, std::memory_order_seq_cst);
    for (SiteCache* site = g_sites; site != nullptr; site = site->next_)
        site->entry_.store(0, std::memory_order_seq_cst);
}

bool SiteCache::decide(Level level, std::string_view target, std::uint64_t key) noexcept {
    if (!listed_.load(std::memory_order_acquire)) {
        std::lock_guard lock(logger_mutex());
        if (!listed_.load(std::memory_order_relaxed)) {
            next_ = g_sites;
            g_sites = this;
            listed_.store(true, std::memory_order_release);
        }
    }
    // A logger installed while this decides either resets the entry after it is stored or
    // moves the generation on before it is checked again below: no stale decision stays.
    const std::uint64_t generation = g_generation.load(std::memory_order_seq_cst);
    const bool decision = log::enabled(level, target);
    entry_.store(key | (decision ? DECISION : 0), std::memory_order_seq_cst);
    if (g_generation.load(std::memory_order_seq_cst) != generation)
        entry_.store(0, std::memory_order_seq_cst);
    return decision;
}

}  // namespace detail

std::shared_ptr<Logger> set_logger(std::shared_ptr<Logger> logger) {
    set_task_failure_reporter(&report_task_failure);
    std::lock_guard lock(logger_mutex());
    detail::max_level.store(logger ? static_cast<int>(logger->max_level()) : 0,
                            std::memory_order_relaxed);
    std::swap(logger_slot(), logger);
    detail::reset_site_caches();
    return logger;
}

std::shared_ptr<Logger> current_logger() {
    std::lock_guard lock(logger_mutex());
    return logger_slot();
}

bool enabled(Level level, std::string_view target) noexcept {
    auto logger = current_logger();
    return logger && logger->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message) noexcept {
    if (auto logger = current_logger()) logger->write(level, target, message);
}

}  // namespace tarnwick::log
