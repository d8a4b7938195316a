#pragma once

// The real forwarders draining a transport's depth and trade channels into an order book
// and a trade tape, and the check that what arrived is, per connection, an unbroken
// prefix of what was sent: nothing lost in the middle, nothing twice, nothing reordered.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "core/runtime.hpp"
#include "feed/forwarders.hpp"
#include "feed/locked.hpp"
#include "market/order_book.hpp"
#include "support/eventually.hpp"

namespace tarnwick::soak {

using namespace std::chrono_literals;

inline boost::asio::awaitable<void> counted(boost::asio::awaitable<void> task,
                                            std::shared_ptr<std::atomic<int>> running) {
    co_await std::move(task);
    running->fetch_sub(1);
}

// Connection c's j-th depth update goes to bid position c * kRowsPerConnection + j with
// size j + 1; its j-th trade has the price c * 1000 + j.
inline constexpr std::int32_t kRowsPerConnection = 100;
inline std::int32_t row_position(int c, int j) {
    return c * kRowsPerConnection + j;
}
inline double trade_price(int c, int j) {
    return c * 1000.0 + j;
}

struct FeedSink {
    Shared<OrderBook> book = make_shared_locked<OrderBook>("ABAT");
    Shared<std::deque<TradePrint>> tape = make_shared_locked<std::deque<TradePrint>>();
    Shared<std::deque<double>> prices = make_shared_locked<std::deque<double>>();
    std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);

    void start(Receiver<DepthUpdate> depth, Receiver<TradePrint> trades) {
        running->fetch_add(2);
        spawn(counted(forward_depth_updates(std::move(depth), book), running));
        spawn(counted(forward_trades(std::move(trades), prices, tape), running));
    }
    bool wait_forwarders_ended(std::chrono::milliseconds timeout = 10s) const {
        return eventually([&] { return running->load() == 0; }, timeout);
    }

    std::uint64_t updates() const {
        std::lock_guard lock(book->mutex);
        return book->value.update_count;
    }
    std::size_t rows_of(int c) const {
        std::lock_guard lock(book->mutex);
        const auto& bids = book->value.bids;
        return static_cast<std::size_t>(std::distance(bids.lower_bound(row_position(c, 0)),
                                                      bids.lower_bound(row_position(c + 1, 0))));
    }
    std::size_t trades_of(int c) const {
        std::lock_guard lock(tape->mutex);
        std::size_t n = 0;
        for (const auto& t : tape->value)
            if (static_cast<int>(t.price / 1000.0) == c) ++n;
        return n;
    }
    // Waits until connection c's first `n` updates and trades have arrived.
    bool wait_delivered(int c, std::size_t n, std::chrono::milliseconds timeout = 10s) const {
        return eventually([&] { return rows_of(c) >= n && trades_of(c) >= n; }, timeout);
    }

    // Checks everything that arrived from `connections` connections, of which each sent
    // `sent` updates and `sent` trades and had at least `delivered` of each arrive.
    void expect_prefixes(int connections, int sent, int delivered) const {
        std::lock_guard book_lock(book->mutex);
        std::lock_guard tape_lock(tape->mutex);
        const auto& bids = book->value.bids;
        EXPECT_TRUE(book->value.asks.empty());
        EXPECT_EQ(book->value.update_count, bids.size()) << "an update arrived twice";
        std::map<int, int> rows;
        for (const auto& [position, row] : bids) {
            const int c = position / kRowsPerConnection;
            const int j = position % kRowsPerConnection;
            ASSERT_LT(c, connections) << "position " << position;
            EXPECT_EQ(j, rows[c]) << "connection " << c << " lost an update before " << j;
            EXPECT_EQ(row.size, j + 1) << "position " << position;
            rows[c] = j + 1;
        }
        std::map<int, int> trades;
        int last_connection = 0;
        for (const auto& t : tape->value) {
            const int c = static_cast<int>(t.price / 1000.0);
            const int j = static_cast<int>(t.price - c * 1000.0);
            ASSERT_LT(c, connections) << "price " << t.price;
            EXPECT_GE(c, last_connection) << "a trade of an earlier connection came late";
            last_connection = c;
            EXPECT_EQ(j, trades[c]) << "connection " << c << ": trade " << j << " out of order";
            trades[c] = j + 1;
        }
        for (int c = 0; c < connections; ++c) {
            EXPECT_GE(rows[c], delivered) << "connection " << c;
            EXPECT_LE(rows[c], sent) << "connection " << c;
            EXPECT_GE(trades[c], delivered) << "connection " << c;
            EXPECT_LE(trades[c], sent) << "connection " << c;
        }
    }
};

}  // namespace tarnwick::soak
