/*
 * These tests check what new_feed_state builds from a symbol and Args. Connection fields come from
 * the options or fall back to defaults. The signed row count becomes the depth bound. Each call
 * creates fresh slots and toggles that share nothing with an earlier run, and it returns an unset
 * shutdown pair with one receiver.
 */
#include "feed/state.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(NewFeedState, ConnectionValuesComeFromTheOptionsWithDefaults) {
    struct Case {
        const char* name;
        Args args;
        std::string host;
        std::uint16_t port;
        std::string api_key;
        std::string protocol;
    };
    Args given;
    given.host = "10.0.0.5";
    given.port = 7497;
    given.api_key = "k-123";
    given.protocol = "ws";
    given.remote = "wss://example.test/api/ws/l2";
    given.quic_url = "quic://example.test:9000";
    Args direct;
    direct.direct = true;  // the dialog shows the option value, not the run's protocol
    const Case cases[] = {
        {"defaults", Args{}, "127.0.0.1", 4001, "", "quic"},
        {"given", given, "10.0.0.5", 7497, "k-123", "ws"},
        {"direct flag", direct, "127.0.0.1", 4001, "", "quic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FeedState s = new_feed_state("ABAT", c.args).state;
        EXPECT_EQ(s.host, c.host);
        EXPECT_EQ(s.port, c.port);
        EXPECT_EQ(s.api_key, c.api_key);
        EXPECT_EQ(s.protocol, c.protocol);
        // remote and quic_url are copied exactly as given, including when they are empty.
        EXPECT_EQ(s.remote, c.args.remote);
        EXPECT_EQ(s.quic_url, c.args.quic_url);
    }
}

// A negative row count is sign-extended into size_t. For example, -1 gives the maximum, and
// INT32_MIN (-2^31) gives 2^64 - 2^31, which is max - 0x7fffffff. The display depth is taken from
// args.depth unchanged.
TEST(NewFeedState, DepthBoundIsTheRowCountWithSignExtension) {
    struct Case {
        std::int32_t ibkr_rows;
        std::size_t depth;
        std::size_t max_depth;
    };
    const Case cases[] = {
        {10, 10, 10},
        {10, 20, 10},  // the start depth is not clamped
        {0, 0, 0},
        {-1, 10, std::numeric_limits<std::size_t>::max()},
        {std::numeric_limits<std::int32_t>::min(), 3,
         std::numeric_limits<std::size_t>::max() - 0x7fffffffu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ibkr_rows);
        Args args;
        args.ibkr_rows = c.ibkr_rows;
        args.depth = c.depth;
        const FeedState s = new_feed_state("ABAT", args).state;
        EXPECT_EQ(s.max_depth, c.max_depth);
        EXPECT_EQ(s.display_depth->load(), c.depth);
    }
}

// The first run's slots are changed after it is built, so any sharing would show up in the second
// run.
TEST(NewFeedState, EveryRunStartsFromEmptyValuesAndTheOptionToggles) {
    Args args;
    args.luld_enabled = true;
    args.chart = true;
    auto first = new_feed_state("ABAT", args);
    first.state.trade_tape->value.push_back({"t", "ARCA", 1.0, 1});
    first.state.show_luld->store(false);
    first.state.display_depth->store(3);

    auto [s, tx, rx] = new_feed_state("MSFT", args);
    EXPECT_EQ(s.book->value.symbol, "MSFT");
    EXPECT_TRUE(s.book->value.bids.empty());
    EXPECT_EQ(s.book->value.update_count, 0u);
    EXPECT_TRUE(s.trade_tape->value.empty());
    EXPECT_TRUE(s.price_history->value.empty());
    EXPECT_EQ(s.volume->value, 0.0);
    EXPECT_EQ(s.vwap->value, 0.0);
    EXPECT_EQ(s.limit_up->value, 0.0);
    EXPECT_EQ(s.limit_down->value, 0.0);
    EXPECT_FALSE(s.contract->value.has_value());
    ASSERT_TRUE(s.depth_status);
    EXPECT_TRUE(s.depth_status->value.empty());
    EXPECT_FALSE(s.luld_active->load());
    EXPECT_TRUE(s.show_luld->load());
    EXPECT_TRUE(s.show_chart->load());
    // This is the depth of a default Args, even though the first run stored 3.
    EXPECT_EQ(s.display_depth->load(), 10u);
    EXPECT_FALSE(s.connected);  // the transport supplies it
    // No value is shared with the earlier run.
    EXPECT_NE(s.trade_tape, first.state.trade_tape);
    EXPECT_NE(s.show_luld, first.state.show_luld);

    // The shutdown signal starts unset, and its sender counts only the one receiver returned with
    // it.
    EXPECT_FALSE(rx.borrow());
    EXPECT_EQ(tx.receiver_count(), 1u);
}

}  // namespace
}  // namespace tarnwick
