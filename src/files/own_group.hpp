#pragma once

// Whether a group is the user's alone, so that what it may write counts as the user's own.

#include <sys/types.h>

namespace tarnwick {

// True when `gid` is our primary group (the passwd entry's, or the process's when we have no
// entry) and no other account belongs to it: none in its member list in the group database
// (a group without an entry there has none) and none that has it as primary group. Anything
// that cannot be looked up counts as another member. Enumerates the passwd database: for
// the main thread, which alone walks it.
[[nodiscard]] bool is_own_group(gid_t gid);

}  // namespace tarnwick
