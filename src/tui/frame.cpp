/*
 * Builds one frame from the shared feed state. compose_frame holds the locks of the book, tape,
 * contract and history for the whole frame and copies the small values through copy_locked. It
 * advances the metrics only when the book's update count has moved, then gives the panels
 * references into the locked state. draw_frame runs compose_frame inside the terminal's draw
 * callback.
 */
#include "tui/frame.hpp"

#include <atomic>
#include <mutex>

#include "tui/panels.hpp"

namespace tarnwick {

namespace {

template <class T>
T copy_locked(const Shared<T>& shared) {
    std::lock_guard lock(shared->mutex);
    return shared->value;
}

// An absent flag reads as false.
bool load(const std::shared_ptr<std::atomic<bool>>& flag) {
    return flag && flag->load(std::memory_order_relaxed);
}

}  // namespace

void compose_frame(term::Buffer& buf, const FeedState& state, std::uint64_t& seen_update_count,
                   MetricsSnapshot& last_snapshot, const UiMode& mode) {
    // This lock stays held to the end of the function, as do the tape, contract and history locks.
    // The view built below refers into these values instead of copying them.
    std::lock_guard book_lock(state.book->mutex);
    const OrderBook& book = state.book->value;
    const std::size_t depth = state.display_depth->load(std::memory_order_relaxed);
    const bool connected = load(state.connected);

    std::lock_guard tape_lock(state.trade_tape->mutex);
    const double volume = copy_locked(state.volume);
    const double vwap = copy_locked(state.vwap);

    std::lock_guard contract_lock(state.contract->mutex);
    const double limit_up = copy_locked(state.limit_up);
    const double limit_down = copy_locked(state.limit_down);
    const bool luld_active = load(state.luld_active);
    const bool show_luld = load(state.show_luld);

    const auto bids = book.levels(BookSide::Bid, depth, LevelOrder::HighestFirst);
    const auto asks = book.levels(BookSide::Ask, depth, LevelOrder::LowestFirst);
    // The caller keeps seen_update_count and last_snapshot across frames. An unchanged book
    // therefore reuses the previous snapshot, and the metrics advance once per book update rather
    // than once per draw.
    if (book.update_count != seen_update_count) {
        seen_update_count = book.update_count;
        std::lock_guard metrics_lock(state.metrics->mutex);
        last_snapshot = state.metrics->value.update(bids, asks, book.max_row_price(BookSide::Bid));
    }
    const bool show_chart = load(state.show_chart);

    std::lock_guard history_lock(state.price_history->mutex);
    const std::string depth_status = copy_locked(state.depth_status);

    const MainView view{
        BookView{book, depth, connected, bids, asks, last_snapshot, volume, vwap,
                 state.contract->value, limit_up, limit_down, luld_active, show_luld, depth_status},
        state.trade_tape->value, show_chart, state.price_history->value};
    draw_main(buf, buf.area(), view);
    render_overlay(buf, buf.area(), mode);
    // The held locks are released in reverse order: history, contract, tape, book.
}

Result<void> draw_frame(term::Terminal& terminal, const FeedState& state,
                        std::uint64_t& seen_update_count, MetricsSnapshot& last_snapshot,
                        const UiMode& mode) {
    return terminal.draw([&](term::Buffer& buf) {
        compose_frame(buf, state, seen_update_count, last_snapshot, mode);
    });
}

}  // namespace tarnwick
