#pragma once

#include <cstdint>

namespace tarnwick {

// Sets the process's allocator policy; called once at start, before any thread.
//
// A large Snapshot allocates and frees a few hundred kilobytes of rows per frame. With
// glibc's defaults that memory goes back to the kernel after every frame (trim) or is
// mapped and unmapped each time (mmap), so every frame pays for fresh zeroed pages and a
// 1000-row frame costs several times ten 100-row frames. Keeping up to a couple of
// megabytes free in the heap makes the cost follow the rows again.
void tune_allocator();

// Gives the heap's free pages back to the kernel: every whole free page inside every
// arena, and the main heap's free top beyond the room the trim threshold keeps. What a
// feed run's worker allocated stays in that thread's arena once the run has freed it, and
// the heap gives it back by itself only from the top; after each run this returns the
// rest. It takes each arena's lock in turn while it walks that arena and costs a few
// milliseconds when a run's few megabytes were freed, so it belongs on a thread no frame
// waits for; the TLB flushes of its page releases still pause the process's other threads
// briefly, once per run. A running feed faults in again the free pages it had kept inside
// its arena: once, not at every frame.
void return_free_memory();

// How many times return_free_memory has run in this process.
std::uint64_t free_memory_returns();

}  // namespace tarnwick
