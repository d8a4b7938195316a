#pragma once

namespace tarnwick {

// Sets the process's allocator policy; called once at start, before any thread.
//
// A large Snapshot allocates and frees a few hundred kilobytes of rows per frame. With
// glibc's defaults that memory goes back to the kernel after every frame (trim) or is
// mapped and unmapped each time (mmap), so every frame pays for fresh zeroed pages and a
// 1000-row frame costs several times ten 100-row frames. Keeping up to a couple of
// megabytes free in the heap makes the cost follow the rows again.
void tune_allocator();

}  // namespace tarnwick
