/*
 * Drives each feed forwarder by queueing items on its channel, closing the channel and blocking
 * until the forwarder has drained it, then checks what was left in a FeedState. Trades fill a
 * price history of up to 300 and a tape of up to 200, dropping the oldest first. Value pairs,
 * status texts and LULD bands keep the last item, and contracts keep the last present summary.
 * Later tests queue whole channels before any forwarder starts, and the last one runs forwarders
 * on worker strands while this thread reads under the display locks.
 */
#include "feed/forwarders.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "feed/channels.hpp"
#include "feed/state.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;

// Sends every item (waiting for room) and then drops the sending end.
template <class T>
asio::awaitable<void> produce_all(Sender<T> tx, std::vector<T> items) {
    for (auto& item : items) {
        auto sent = co_await tx.send(std::move(item));
        // A failed send means nothing will receive the remaining items, so the producer stops
        // early instead of waiting.
        if (!sent) co_return;
    }
}

TradePrint trade(int i, double price) {
    // The time is i zero-padded to five digits, so trade(3, p) gets "10:00:00003". Even i goes to
    // ARCA and odd i to NSDQ, and i is also the last field.
    return {fmt::format("10:00:{:05}", i), i % 2 == 0 ? "ARCA" : "NSDQ", price, i};
}

class Forwarders : public ::testing::Test {
  protected:
    Runtime runtime_{2};
    FeedState state_ = new_feed_state("ABAT", Args{}).state;
};

TEST_F(Forwarders, TradesKeepTheNewestPricesAndPrintsAfterAppending) {
    struct Case {
        int trades;
        std::size_t prices_kept;
        std::size_t prints_kept;
    };
    // The 300th price and the 200th trade still fit; the next one pushes out the oldest.
    const Case cases[] = {{1, 1, 1},       {199, 199, 199}, {200, 200, 200}, {201, 201, 200},
                          {300, 300, 200}, {301, 300, 200}, {2500, 300, 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trades);
        // Each case gets a fresh state, so the history and tape left by one case cannot carry into
        // the next.
        FeedState s = new_feed_state("ABAT", Args{}).state;
        auto [tx, rx] = make_channel<TradePrint>(TRADE_CHANNEL_CAPACITY);
        std::vector<TradePrint> items;
        for (int i = 1; i <= c.trades; ++i) items.push_back(trade(i, 100.0 + i));
        // The producer runs spawned because 2500 items exceed the trade channel's room of 1000. It
        // must wait for room while block_on drains, and the forwarder returns only after the
        // producer has ended and dropped its sender.
        spawn(produce_all(std::move(tx), items));
        block_on(forward_trades(std::move(rx), s.price_history, s.trade_tape));

        const auto& prices = s.price_history->value;
        const auto& tape = s.trade_tape->value;
        ASSERT_EQ(prices.size(), c.prices_kept);
        ASSERT_EQ(tape.size(), c.prints_kept);
        for (std::size_t k = 0; k < prices.size(); ++k)
            EXPECT_EQ(prices[k], 100.0 + (c.trades - c.prices_kept + 1 + k));
        for (std::size_t k = 0; k < tape.size(); ++k)
            EXPECT_EQ(tape[k], items[c.trades - c.prints_kept + k]);
    }
}

TEST_F(Forwarders, TradesKeepZeroNegativeAndNanPrices) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto [tx, rx] = make_channel<TradePrint>(TRADE_CHANNEL_CAPACITY);
    spawn(produce_all(std::move(tx), std::vector{trade(1, 0.0), trade(2, nan), trade(3, -4.5)}));
    block_on(forward_trades(std::move(rx), state_.price_history, state_.trade_tape));

    const auto& prices = state_.price_history->value;
    ASSERT_EQ(prices.size(), 3u);
    // No price is filtered: zero, NaN and a negative value all reach the history in arrival order.
    EXPECT_EQ(prices[0], 0.0);
    EXPECT_TRUE(std::isnan(prices[1]));
    EXPECT_EQ(prices[2], -4.5);
    ASSERT_EQ(state_.trade_tape->value.size(), 3u);
    EXPECT_TRUE(std::isnan(state_.trade_tape->value[1].price));
    EXPECT_EQ(state_.trade_tape->value[2].time, "10:00:00003");
}

TEST_F(Forwarders, ValuePairsStoreBothValuesOfEveryItem) {
    struct Case {
        std::vector<std::pair<double, double>> items;
        double first;
        double second;
    };
    // Each case expects the last item's two values, or the starting 0.0 for both when nothing is
    // sent.
    const Case cases[] = {
        {{}, 0.0, 0.0},
        {{{5.0, 3.0}, {6.0, 0.0}}, 6.0, 0.0},  // a zero second value is stored
        {{{5.0, 3.0}, {0.0, 7.0}}, 0.0, 7.0},  // a zero first value is stored
        {{{1.0, 2.0}, {3.0, 4.0}, {-1.0, 1e9}}, -1.0, 1e9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.items.size());
        FeedState s = new_feed_state("ABAT", Args{}).state;
        std::vector<VolumeStats> volumes;
        std::vector<LuldBand> bands;
        // The same pairs feed both a volume channel and a LULD channel, so one case checks both
        // uses of forward_value_pair.
        for (auto [a, b] : c.items) {
            volumes.push_back({a, b});
            bands.push_back({a, b});
        }
        auto [vtx, vrx] = make_channel<VolumeStats>(VOLUME_CHANNEL_CAPACITY);
        spawn(produce_all(std::move(vtx), volumes));
        block_on(forward_value_pair(std::move(vrx), s.volume, s.vwap));
        EXPECT_EQ(s.volume->value, c.first);
        EXPECT_EQ(s.vwap->value, c.second);

        auto [ltx, lrx] = make_channel<LuldBand>(LULD_CHANNEL_CAPACITY);
        spawn(produce_all(std::move(ltx), bands));
        block_on(forward_value_pair(std::move(lrx), s.limit_up, s.limit_down));
        EXPECT_EQ(s.limit_up->value, c.first);
        EXPECT_EQ(s.limit_down->value, c.second);
        EXPECT_FALSE(s.luld_active->load());  // the pair forwarder never touches the flag
    }
}

TEST_F(Forwarders, ContractKeepsTheLastPresentSummary) {
    const ContractSummary a{"Alpha Battery Corp", "Industrial", "Batteries"};
    const ContractSummary b{"Beta Inc", "Technology", "Software"};
    using Item = std::optional<ContractSummary>;
    struct Case {
        std::vector<Item> items;
        Item expected;
    };
    // An absent summary never clears a stored one. For the sequence none, a, none, none, the
    // result is still a.
    const Case cases[] = {
        {{}, std::nullopt},
        {{std::nullopt}, std::nullopt},
        {{a, std::nullopt}, a},
        {{std::nullopt, a, std::nullopt, std::nullopt}, a},
        {{a, b}, b},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.items.size());
        FeedState s = new_feed_state("ABAT", Args{}).state;
        auto [tx, rx] = make_channel<Item>(CONTRACT_CHANNEL_CAPACITY);
        spawn(produce_all(std::move(tx), c.items));
        block_on(forward_contract_info(std::move(rx), s.contract));
        EXPECT_EQ(s.contract->value, c.expected);
    }
}

TEST_F(Forwarders, DepthStatusTakesEveryTextIncludingEmpty) {
    auto [tx, rx] = make_channel<std::string>(STATUS_CHANNEL_CAPACITY);
    spawn(produce_all(std::move(tx), std::vector<std::string>{"Depth delayed", ""}));
    block_on(forward_depth_status(std::move(rx), state_.depth_status));
    // The empty text arrives last and replaces "Depth delayed", so empty is stored like any other
    // status.
    EXPECT_EQ(state_.depth_status->value, "");
}

TEST_F(Forwarders, LuldBandsMarkActiveAndClearOnlyAtTheEndWhenDisconnected) {
    struct Case {
        const char* name;
        std::vector<LuldBand> bands;
        bool active_before;
        bool connected_at_end;
        bool active_after;
    };
    // Any band, even 0/0, sets the active flag. When the channel closes, the flag is cleared only
    // if the connection flag is false; while connected it is left as it was, whether true or
    // false.
    const Case cases[] = {
        {"zero band, connected", {{0.0, 0.0}}, false, true, true},
        {"bands, then closed while disconnected", {{10.5, 9.5}, {11.0, 9.0}}, false, false, false},
        {"no band, connected: unchanged", {}, true, true, true},
        {"no band, connected, never active", {}, false, true, false},
        {"no band, disconnected", {}, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FeedState s = new_feed_state("ABAT", Args{}).state;
        // The connection flag is replaced by one fixed for the case, and it is what the forwarder
        // reads after the channel closes.
        s.connected = std::make_shared<std::atomic<bool>>(c.connected_at_end);
        s.luld_active->store(c.active_before);
        auto [tx, rx] = make_channel<LuldBand>(LULD_CHANNEL_CAPACITY);
        spawn(produce_all(std::move(tx), c.bands));
        block_on(forward_luld_bands(std::move(rx), s.limit_up, s.limit_down, s.luld_active,
                                    s.connected));
        EXPECT_EQ(s.luld_active->load(), c.active_after);
        // With no bands the limits are compared with a default LuldBand, so this relies on the
        // state's starting limits matching its default fields.
        const LuldBand last = c.bands.empty() ? LuldBand{} : c.bands.back();
        EXPECT_EQ(s.limit_up->value, last.limit_up);
        EXPECT_EQ(s.limit_down->value, last.limit_down);
    }
}

TEST_F(Forwarders, ItemsQueuedWhenTheLastSenderGoesAreAllStored) {
    // Fill every channel to its capacity before any forwarder runs, then drop the senders.
    auto set = make_relay_channels();
    auto& tx = set.senders;
    for (std::size_t i = 0; i < DEPTH_CHANNEL_CAPACITY; ++i) {
        const auto side = i % 2 == 0 ? BookSide::Bid : BookSide::Ask;
        // Even i go to bids and odd i to asks, each at position i / 2. Each side therefore gets
        // positions 0, 1, 2 and so on, 500 per side out of 1000.
        ASSERT_TRUE(tx.depth_tx.try_send({"NSDQ", 10.0 + i, 100, static_cast<std::int32_t>(i / 2),
                                          side, DepthOperation::Insert}));
    }
    for (std::size_t i = 0; i < TRADE_CHANNEL_CAPACITY; ++i)
        ASSERT_TRUE(tx.trade_tx.try_send(trade(static_cast<int>(i), static_cast<double>(i))));
    for (std::size_t i = 0; i < VOLUME_CHANNEL_CAPACITY; ++i)
        ASSERT_TRUE(tx.volume_tx.try_send({static_cast<double>(i), 2.0 * i}));
    // The one summary is queued first and the absent ones after it, so the stored value must
    // survive three absent items.
    ASSERT_TRUE(tx.contract_tx.try_send(ContractSummary{"Alpha", "Industrial", "Batteries"}));
    for (std::size_t i = 1; i < CONTRACT_CHANNEL_CAPACITY; ++i)
        ASSERT_TRUE(tx.contract_tx.try_send(std::nullopt));
    for (std::size_t i = 0; i < STATUS_CHANNEL_CAPACITY; ++i)
        ASSERT_TRUE(tx.status_tx.try_send(fmt::format("status {}", i)));
    for (std::size_t i = 0; i < LULD_CHANNEL_CAPACITY; ++i)
        ASSERT_TRUE(tx.luld_tx.try_send({100.0 + i, 90.0 - i}));
    // Dropping every sender closes all six channels. Each forwarder below then ends once its queue
    // is empty, with no producer running.
    set.senders = {};

    auto& rx = set.channels;
    auto& s = state_;
    // This is the relay set's flag, which starts false, so the LULD forwarder clears the active
    // flag when its channel closes.
    s.connected = rx.connected;
    block_on(forward_depth_updates(std::move(rx.depth_rx), s.book));
    block_on(forward_trades(std::move(rx.trade_rx), s.price_history, s.trade_tape));
    block_on(forward_value_pair(std::move(rx.volume_rx), s.volume, s.vwap));
    block_on(forward_contract_info(std::move(rx.contract_rx), s.contract));
    block_on(forward_depth_status(std::move(rx.status_rx), s.depth_status));
    block_on(forward_luld_bands(std::move(rx.luld_rx), s.limit_up, s.limit_down, s.luld_active,
                                s.connected));

    EXPECT_EQ(s.book->value.update_count, DEPTH_CHANNEL_CAPACITY);
    EXPECT_EQ(s.book->value.bids.size(), DEPTH_CHANNEL_CAPACITY / 2);
    EXPECT_EQ(s.book->value.asks.size(), DEPTH_CHANNEL_CAPACITY / 2);
    EXPECT_EQ(s.price_history->value.back(), TRADE_CHANNEL_CAPACITY - 1.0);
    // 1000 trades with prices 0 to 999 leave the last 200 on the tape, so the oldest kept price is
    // 800.
    EXPECT_EQ(s.trade_tape->value.front().price, TRADE_CHANNEL_CAPACITY - 200.0);
    EXPECT_EQ(s.volume->value, VOLUME_CHANNEL_CAPACITY - 1.0);
    EXPECT_EQ(s.vwap->value, 2.0 * (VOLUME_CHANNEL_CAPACITY - 1));
    ASSERT_TRUE(s.contract->value.has_value());
    // Alpha was the only present summary, so the three absent ones after it leave it in place.
    EXPECT_EQ(s.contract->value->long_name, "Alpha");
    EXPECT_EQ(s.depth_status->value, fmt::format("status {}", STATUS_CHANNEL_CAPACITY - 1));
    EXPECT_EQ(s.limit_up->value, 100.0 + LULD_CHANNEL_CAPACITY - 1);
    EXPECT_EQ(s.limit_down->value, 90.0 - (LULD_CHANNEL_CAPACITY - 1));
    EXPECT_FALSE(s.luld_active->load());  // closed while disconnected
}

// Everything queued before the forwarder runs arrives as one batch; what is stored is what
// storing each item in turn leaves.
TEST_F(Forwarders, OneBatchLeavesWhatStoringEachItemInTurnWould) {
    const ContractSummary a{"Alpha", "Industrial", "Batteries"};
    const ContractSummary b{"Beta", "Technology", "Software"};
    auto set = make_relay_channels();
    auto& tx = set.senders;
    // 301 trades fit in the channel's room of 1000, so all of them are queued and arrive together.
    for (int i = 1; i <= 301; ++i) ASSERT_TRUE(tx.trade_tx.try_send(trade(i, 100.0 + i)));
    for (auto item : {std::optional(a), std::optional<ContractSummary>(), std::optional(b),
                      std::optional<ContractSummary>()})
        ASSERT_TRUE(tx.contract_tx.try_send(item));
    ASSERT_TRUE(tx.status_tx.try_send("Depth delayed"));
    ASSERT_TRUE(tx.status_tx.try_send(""));
    ASSERT_TRUE(tx.volume_tx.try_send({5.0, 3.0}));
    ASSERT_TRUE(tx.volume_tx.try_send({0.0, 7.0}));
    ASSERT_TRUE(tx.depth_tx.try_send({"A", 10.0, 5, 0, BookSide::Bid, DepthOperation::Insert}));
    ASSERT_TRUE(tx.depth_tx.try_send({"A", 10.0, 5, 0, BookSide::Bid, DepthOperation::Delete}));
    ASSERT_TRUE(tx.depth_tx.try_send({"B", 9.0, 6, 0, BookSide::Bid, DepthOperation::Insert}));
    set.senders = {};

    auto& rx = set.channels;
    auto& s = state_;
    block_on(forward_trades(std::move(rx.trade_rx), s.price_history, s.trade_tape));
    block_on(forward_contract_info(std::move(rx.contract_rx), s.contract));
    block_on(forward_depth_status(std::move(rx.status_rx), s.depth_status));
    block_on(forward_value_pair(std::move(rx.volume_rx), s.volume, s.vwap));
    block_on(forward_depth_updates(std::move(rx.depth_rx), s.book));

    ASSERT_EQ(s.price_history->value.size(), PRICE_HISTORY_CAPACITY);
    // Of 301 prices, 101 to 401, the history keeps 300, dropping only the first; the front is 102.
    EXPECT_EQ(s.price_history->value.front(), 102.0);
    EXPECT_EQ(s.price_history->value.back(), 401.0);
    ASSERT_EQ(s.trade_tape->value.size(), TRADE_TAPE_CAPACITY);
    // The tape keeps the last 200 of 301 prints, trades 102 to 301, with prices 202 to 401.
    EXPECT_EQ(s.trade_tape->value.front(), trade(102, 202.0));
    EXPECT_EQ(s.trade_tape->value.back(), trade(301, 401.0));
    EXPECT_EQ(s.contract->value, b);
    EXPECT_EQ(s.depth_status->value, "");
    EXPECT_EQ(s.volume->value, 0.0);
    EXPECT_EQ(s.vwap->value, 7.0);
    // Insert A, delete A and insert B count as three updates but leave only B, one bid.
    EXPECT_EQ(s.book->value.update_count, 3u);
    ASSERT_EQ(s.book->value.bids.size(), 1u);
}

asio::awaitable<void> feed_trades(Sender<TradePrint> tx, int count) {
    for (int i = 0; i < count; ++i) {
        // Prices rise with i, so the newest print can never be above the newest history price as
        // long as the two are updated together.
        TradePrint print = trade(i, static_cast<double>(i));
        auto sent = co_await tx.send(std::move(print));
        if (!sent) co_return;
    }
}

asio::awaitable<void> feed_depth(Sender<DepthUpdate> tx, int count) {
    for (int i = 0; i < count; ++i) {
        // Every third update is a delete. Prices cycle over seven levels and positions over
        // twenty, so inserts and deletes keep landing on the same slots.
        const auto op = i % 3 == 2 ? DepthOperation::Delete : DepthOperation::Insert;
        // Built apart from the co_await: GCC 12 mishandles brace temporaries there.
        DepthUpdate update{"ARCA", 10.0 + i % 7, 5, i % 20, BookSide::Bid, op};
        auto sent = co_await tx.send(std::move(update));
        if (!sent) co_return;
    }
}

// Forwarders run on the workers while this thread reads the way the display does: several
// locks held at once, taken in a fixed order. Nothing may deadlock, and every read sees the
// bounds kept.
TEST_F(Forwarders, RunAlongsideAReaderHoldingTheDisplayLocks) {
    auto set = make_relay_channels();
    FeedState& s = state_;
    s.connected = set.channels.connected;
    constexpr int trades = 5000;
    constexpr int updates = 5000;
    spawn(feed_trades(std::move(set.senders.trade_tx), trades));
    spawn(feed_depth(std::move(set.senders.depth_tx), updates));
    // The trade and depth senders were moved into the producers; this drops the other four, which
    // no forwarder here reads.
    set.senders = {};

    // Each forwarder gets its own strand and a future, so the two can run alongside each other
    // while this thread polls without blocking.
    auto depth_done = asio::co_spawn(
        make_worker_strand(), forward_depth_updates(std::move(set.channels.depth_rx), s.book),
        asio::use_future);
    auto trades_done = asio::co_spawn(
        make_worker_strand(),
        forward_trades(std::move(set.channels.trade_rx), s.price_history, s.trade_tape),
        asio::use_future);

    auto finished = [](std::future<void>& f) {
        // A zero wait only checks readiness, so the reader loop keeps taking locks until both
        // forwarders finish.
        return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    while (!finished(depth_done) || !finished(trades_done)) {
        // Yielding before the locks lets the worker threads make progress between reader rounds.
        std::this_thread::yield();
        // The locks are taken in the order book, tape, contract, price history, and all are held
        // while the bounds are checked.
        std::lock_guard book(s.book->mutex);
        std::lock_guard tape(s.trade_tape->mutex);
        std::lock_guard contract(s.contract->mutex);
        std::lock_guard prices(s.price_history->mutex);
        ASSERT_LE(s.trade_tape->value.size(), TRADE_TAPE_CAPACITY);
        ASSERT_LE(s.price_history->value.size(), PRICE_HISTORY_CAPACITY);
        if (!s.trade_tape->value.empty()) {
            // Holding both locks, the newest print must not be ahead of the newest price history
            // entry.
            ASSERT_LE(s.trade_tape->value.back().price, s.price_history->value.back());
        }
    }
    // get() rethrows anything a forwarder threw, so a failure inside a coroutine fails the test.
    depth_done.get();
    trades_done.get();
    // Deletes count like inserts, so update_count equals every update sent, 5000.
    EXPECT_EQ(s.book->value.update_count, static_cast<std::uint64_t>(updates));
    EXPECT_EQ(s.price_history->value.back(), trades - 1.0);
    EXPECT_EQ(s.trade_tape->value.back().price, trades - 1.0);
}

}  // namespace
}  // namespace tarnwick
