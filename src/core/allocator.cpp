#include "core/allocator.hpp"

#include <atomic>
#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarnwick {

namespace {

// Blocks below this come from the heap rather than a mapping of their own.
constexpr int kMmapThresholdBytes = 1024 * 1024;
// Free memory at the top of the heap kept rather than given back.
constexpr int kTrimThresholdBytes = 2 * 1024 * 1024;

std::atomic<std::uint64_t> returns{0};

}  // namespace

void tune_allocator() {
#if defined(__GLIBC__)
    // Either setting also turns off glibc's own moving of the thresholds, so both are set.
    (void)mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
    (void)mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
#endif
}

void return_free_memory() {
#if defined(__GLIBC__)
    // The main heap keeps the top room the threshold keeps anyway, so the display's next
    // frames find it; the threads' arenas keep their tops whatever the argument.
    (void)malloc_trim(kTrimThresholdBytes);
#endif
    returns.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t free_memory_returns() {
    return returns.load(std::memory_order_relaxed);
}

}  // namespace tarnwick
