#include "feed/forwarders.hpp"

#include <utility>

#include "feed/state.hpp"

namespace tarnwick {

namespace {

// Append first, trim after: the entry at the cap still fits and every later one pushes
// out exactly the oldest.
template <class T>
void append_capped(std::deque<T>& deque, T value, std::size_t cap) {
    deque.push_back(std::move(value));
    while (deque.size() > cap) deque.pop_front();
}

void store(Locked<double>& cell, double value) {
    std::lock_guard lock(cell.mutex);
    cell.value = value;
}

}  // namespace

boost::asio::awaitable<void> forward_depth_updates(Receiver<DepthUpdate> rx,
                                                   Shared<OrderBook> book) {
    for (;;) {
        std::optional<DepthUpdate> update = co_await rx.recv();
        if (!update) break;
        std::lock_guard lock(book->mutex);
        book->value.apply_update(*update);
    }
}

boost::asio::awaitable<void> forward_trades(Receiver<TradePrint> rx,
                                            Shared<std::deque<double>> price_history,
                                            Shared<std::deque<TradePrint>> trade_tape) {
    for (;;) {
        std::optional<TradePrint> trade = co_await rx.recv();
        if (!trade) break;
        {
            std::lock_guard lock(price_history->mutex);
            append_capped(price_history->value, trade->price, PRICE_HISTORY_CAPACITY);
        }
        {
            std::lock_guard lock(trade_tape->mutex);
            append_capped(trade_tape->value, std::move(*trade), TRADE_TAPE_CAPACITY);
        }
    }
}

boost::asio::awaitable<void> forward_value_pair(Receiver<VolumeStats> rx, Shared<double> first,
                                                Shared<double> second) {
    for (;;) {
        std::optional<VolumeStats> stats = co_await rx.recv();
        if (!stats) break;
        store(*first, stats->total_volume);
        store(*second, stats->vwap);
    }
}

boost::asio::awaitable<void> forward_value_pair(Receiver<LuldBand> rx, Shared<double> first,
                                                Shared<double> second) {
    for (;;) {
        std::optional<LuldBand> band = co_await rx.recv();
        if (!band) break;
        store(*first, band->limit_up);
        store(*second, band->limit_down);
    }
}

boost::asio::awaitable<void> forward_contract_info(
    Receiver<std::optional<ContractSummary>> rx, Shared<std::optional<ContractSummary>> contract) {
    for (;;) {
        std::optional<std::optional<ContractSummary>> item = co_await rx.recv();
        if (!item) break;
        if (!item->has_value()) continue;  // nothing found: keep what is shown
        std::optional<ContractSummary> previous;
        {
            std::lock_guard lock(contract->mutex);
            previous = std::exchange(contract->value, std::move(*item));
        }
        // `previous` is released here, outside the lock.
    }
}

boost::asio::awaitable<void> forward_depth_status(Receiver<std::string> rx,
                                                  Shared<std::string> depth_status) {
    for (;;) {
        std::optional<std::string> text = co_await rx.recv();
        if (!text) break;
        std::lock_guard lock(depth_status->mutex);
        depth_status->value = std::move(*text);
    }
}

boost::asio::awaitable<void> forward_luld_bands(Receiver<LuldBand> rx, Shared<double> limit_up,
                                                Shared<double> limit_down,
                                                std::shared_ptr<std::atomic<bool>> luld_active,
                                                std::shared_ptr<std::atomic<bool>> connected) {
    for (;;) {
        std::optional<LuldBand> band = co_await rx.recv();
        if (!band) break;
        luld_active->store(true);
        store(*limit_up, band->limit_up);
        store(*limit_down, band->limit_down);
    }
    // The channel only closes when the relay task ends; a band shown while still
    // connected stays marked active.
    if (!connected->load()) luld_active->store(false);
}

}  // namespace tarnwick
