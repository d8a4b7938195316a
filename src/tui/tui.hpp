#pragma once

#include "core/error.hpp"
#include "feed/state.hpp"
#include "term/backend.hpp"
#include "tui/key_handling.hpp"

namespace tarnwick {

// Takes over the terminal and runs the display on the calling thread until it ends.
Result<TuiOutcome> run_tui(FeedState state);

// run_tui over any console; the settings dialog saves through `store`.
Result<TuiOutcome> run_display(term::Backend& backend, FeedState state,
                               const SettingsStore& store = {});

}  // namespace tarnwick
