#pragma once

#include "core/error.hpp"
#include "feed/state.hpp"

namespace tarnwick {

// Takes over the terminal and runs the display on the calling thread until it ends.
Result<TuiOutcome> run_tui(FeedState state);

}  // namespace tarnwick
