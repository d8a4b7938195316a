/*
 * Drains each item channel of a feed run into the shared state the display reads. Every task loops
 * on recv_batch until it yields zero items, and writes each batch under one target's mutex at a
 * time. Latest-reading slots keep a batch's last item, the history and tape keep a capped window,
 * and the contract keeps its last present summary.
 */
#include "feed/forwarders.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "feed/state.hpp"

namespace tarnwick {

namespace {

// Append first, trim after: the entry at the cap still fits and every later one pushes
// out exactly the oldest.
template <class T>
void append_capped(std::deque<T>& deque, T value, std::size_t cap) {
    // With a cap of 3 and three entries held, a fourth makes four and one pop_front leaves the
    // newest three; the loop runs more than once only for a deque already over the cap.
    deque.push_back(std::move(value));
    while (deque.size() > cap) deque.pop_front();
}

}  // namespace

boost::asio::awaitable<void> forward_depth_updates(Receiver<DepthUpdate> rx,
                                                   Shared<OrderBook> book) {
    std::vector<DepthUpdate> batch;
    // recv_batch returns how many items it put in batch; zero is the loop's only exit.
    while (co_await rx.recv_batch(batch, FORWARD_BATCH_MAX) > 0) {
        {
            std::lock_guard lock(book->mutex);
            // The whole batch is applied under one lock, in arrival order, so a reader holding the
            // book's mutex sees none or all of it.
            for (const auto& update : batch) book->value.apply_update(update);
        }
        batch.clear();
    }
}

boost::asio::awaitable<void> forward_trades(Receiver<TradePrint> rx,
                                            Shared<std::deque<double>> price_history,
                                            Shared<std::deque<TradePrint>> trade_tape) {
    std::vector<TradePrint> batch;
    while (co_await rx.recv_batch(batch, FORWARD_BATCH_MAX) > 0) {
        {
            std::lock_guard lock(price_history->mutex);
            // Prices are taken here, before the next block moves each print out of batch.
            for (const auto& trade : batch)
                append_capped(price_history->value, trade.price, PRICE_HISTORY_CAPACITY);
        }
        {
            std::lock_guard lock(trade_tape->mutex);
            for (auto& trade : batch)
                append_capped(trade_tape->value, std::move(trade), TRADE_TAPE_CAPACITY);
        }
        batch.clear();
    }
}

namespace {

// Each slot ends with the last pair's value: for a batch with volumes 100 then 150, first ends at
// 150. The slots are locked one after the other, so a reader between them can see a new first
// beside an old second.
template <class Pair, class First, class Second>
boost::asio::awaitable<void> forward_pairs(Receiver<Pair> rx, Shared<double> first,
                                           Shared<double> second, First first_of,
                                           Second second_of) {
    std::vector<Pair> batch;
    while (co_await rx.recv_batch(batch, FORWARD_BATCH_MAX) > 0) {
        {
            std::lock_guard lock(first->mutex);
            for (const auto& pair : batch) first->value = first_of(pair);
        }
        {
            std::lock_guard lock(second->mutex);
            for (const auto& pair : batch) second->value = second_of(pair);
        }
        batch.clear();
    }
}

}  // namespace

boost::asio::awaitable<void> forward_value_pair(Receiver<VolumeStats> rx, Shared<double> first,
                                                Shared<double> second) {
    // Total volume goes to first, VWAP to second.
    return forward_pairs(
        std::move(rx), std::move(first), std::move(second),
        [](const VolumeStats& s) { return s.total_volume; },
        [](const VolumeStats& s) { return s.vwap; });
}

boost::asio::awaitable<void> forward_value_pair(Receiver<LuldBand> rx, Shared<double> first,
                                                Shared<double> second) {
    // Limit up goes to first, limit down to second.
    return forward_pairs(
        std::move(rx), std::move(first), std::move(second),
        [](const LuldBand& b) { return b.limit_up; },
        [](const LuldBand& b) { return b.limit_down; });
}

boost::asio::awaitable<void> forward_contract_info(
    Receiver<std::optional<ContractSummary>> rx, Shared<std::optional<ContractSummary>> contract) {
    std::vector<std::optional<ContractSummary>> batch;
    while (co_await rx.recv_batch(batch, FORWARD_BATCH_MAX) > 0) {
        // Absent items mean nothing found: they keep what is shown. Of the present ones
        // the last is what a store of each in turn would leave.
        auto last = std::find_if(batch.rbegin(), batch.rend(),
                                 [](const auto& item) { return item.has_value(); });
        std::optional<ContractSummary> previous;
        // For a batch A, absent, B, absent, the reverse search stops at B and only B is stored; an
        // all-absent batch takes no lock.
        if (last != batch.rend()) {
            std::lock_guard lock(contract->mutex);
            previous = std::exchange(contract->value, std::move(*last));
        }
        batch.clear();
        // `previous` is released here, outside the lock.
    }
}

boost::asio::awaitable<void> forward_depth_status(Receiver<std::string> rx,
                                                  Shared<std::string> depth_status) {
    std::vector<std::string> batch;
    while (co_await rx.recv_batch(batch, FORWARD_BATCH_MAX) > 0) {
        {
            std::lock_guard lock(depth_status->mutex);
            // Each text is stored in turn, so the batch's last one stays.
            for (auto& text : batch) depth_status->value = std::move(text);
        }
        batch.clear();
    }
}

boost::asio::awaitable<void> forward_luld_bands(Receiver<LuldBand> rx, Shared<double> limit_up,
                                                Shared<double> limit_down,
                                                std::shared_ptr<std::atomic<bool>> luld_active,
                                                std::shared_ptr<std::atomic<bool>> connected) {
    std::vector<LuldBand> batch;
    while (co_await rx.recv_batch(batch, FORWARD_BATCH_MAX) > 0) {
        // Set before the bands are stored, so a reader can see the flag true beside bands from the
        // previous batch until both locks below have been taken.
        luld_active->store(true);
        {
            std::lock_guard lock(limit_up->mutex);
            for (const auto& band : batch) limit_up->value = band.limit_up;
        }
        {
            std::lock_guard lock(limit_down->mutex);
            for (const auto& band : batch) limit_down->value = band.limit_down;
        }
        batch.clear();
    }
    // The channel only closes when the relay task ends; a band shown while still
    // connected stays marked active.
    if (!connected->load()) luld_active->store(false);
}

}  // namespace tarnwick
