#pragma once

// One frame of the display from the feed state.

#include <cstdint>

#include "core/error.hpp"
#include "feed/state.hpp"
#include "market/book_metrics.hpp"
#include "term/buffer.hpp"
#include "term/terminal.hpp"
#include "tui/ui_mode.hpp"

namespace tarnwick {

// Takes the feed state's locks in their fixed order, builds the price levels, advances
// the metrics when the book changed since `seen_update_count`, and draws the main screen
// and the overlay of `mode` into `buf`.
void compose_frame(term::Buffer& buf, const FeedState& state, std::uint64_t& seen_update_count,
                   MetricsSnapshot& last_snapshot, const UiMode& mode);

// compose_frame at the console's current size, then the flush of the changed cells.
Result<void> draw_frame(term::Terminal& terminal, const FeedState& state,
                        std::uint64_t& seen_update_count, MetricsSnapshot& last_snapshot,
                        const UiMode& mode);

}  // namespace tarnwick
