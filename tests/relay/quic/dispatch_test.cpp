/*
 * Checks at compile time that each L2Message alternative sits at its expected index with its text
 * tag, that kTagsFollow rejects a tag table out of step with its variant, and that AppendItems has
 * no overload for a message it does not know. At run time it passes each message kind through
 * dispatch_l2_message and reads what lands on the receivers of a fresh channel set. The bool
 * result is true only when the receiver a depth, trade or volume message needs has been dropped.
 * The QUIC and WebSocket seq-gap checks are traced step by step against the warnings they log.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/runtime.hpp"
#include "relay/dispatch.hpp"
#include "support/log_capture.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// Each message's numeric "type" tag (its index in L2Message) and its text tag, as the relay
// sends them.
template <std::size_t Index, class Message>
constexpr bool tagged(std::string_view text) {
    // Both halves must hold, so a reordered variant and a renamed tag each fail the build.
    return std::is_same_v<std::variant_alternative_t<Index, L2Message>, Message> &&
           kMessageTag<Message> == text;
}
// Pins the count, so an alternative added without its row below fails here.
static_assert(std::variant_size_v<L2Message> == 7);
static_assert(tagged<0, Depth>("depth"));
static_assert(tagged<1, Trade>("trade"));
static_assert(tagged<2, RtVolume>("rt_volume"));
static_assert(tagged<3, ContractInfo>("contract_info"));
static_assert(tagged<4, Snapshot>("snapshot"));
static_assert(tagged<5, DepthStatus>("depth_status"));
static_assert(tagged<6, Luld>("luld"));

// The tie between a tag table and its variant notices a swapped, a missing and an extra row.
using TwoMessages = std::variant<Depth, Trade>;
static_assert(kTagsFollow<TwoMessages, std::tuple<MessageTag<Depth>, MessageTag<Trade>>>);
// The same two tags in the other order are rejected: position matters, not just the set.
static_assert(!kTagsFollow<TwoMessages, std::tuple<MessageTag<Trade>, MessageTag<Depth>>>);
static_assert(!kTagsFollow<TwoMessages, std::tuple<MessageTag<Depth>>>);
static_assert(
    !kTagsFollow<TwoMessages, std::tuple<MessageTag<Depth>, MessageTag<Trade>, MessageTag<Luld>>>);

// A message the dispatch does not know finds no handler: none takes any type.
struct TradingHalt {
    std::string symbol;
};
static_assert(!std::is_invocable_v<AppendItems, TradingHalt&>);
// The positive control shows the negative above comes from the message type, not from AppendItems
// being uninvocable altogether.
static_assert(std::is_invocable_v<AppendItems, Luld&>);

class Dispatch : public ::testing::Test {
  protected:
    // The fixture keeps every receiver in set alive, so a dispatch here is expected to return
    // false.
    bool dispatch(L2Message m) { return block_on(dispatch_l2_message(std::move(m), set.senders)); }
    // try_recv until it comes back empty, so each case sees only the updates of its own dispatch.
    std::vector<DepthUpdate> drain_depth() {
        std::vector<DepthUpdate> out;
        while (auto u = set.channels.depth_rx.try_recv()) out.push_back(std::move(*u));
        return out;
    }
    Runtime runtime{2};
    RelayChannelSet set = make_relay_channels();
};

// Position 4, price 2.5 and size 300 are fixed, so only operation, side and exchange vary between
// cases.
Depth depth(std::int32_t operation, std::string side, std::string exchange = "NSDQ") {
    return Depth{"ABAT", 4, operation, std::move(side), 2.5, 300, std::move(exchange)};
}

TEST_F(Dispatch, DepthOperationAndSideRules) {
    struct Case {
        std::int32_t operation;
        const char* side;
        DepthOperation op;
        BookSide book_side;
    };
    // Only 0, 1 and 2 map to Insert, Update and Delete; any other value, 5 or -1 alike, becomes
    // Update. Only the exact text "bid" gives Bid: "Bid", "BID", "" and "bid " all fall to Ask.
    const Case cases[] = {
        {0, "bid", DepthOperation::Insert, BookSide::Bid},
        {1, "bid", DepthOperation::Update, BookSide::Bid},
        {2, "ask", DepthOperation::Delete, BookSide::Ask},
        {5, "Bid", DepthOperation::Update, BookSide::Ask},
        {-1, "BID", DepthOperation::Update, BookSide::Ask},
        {3, "", DepthOperation::Update, BookSide::Ask},
        {0, "bid ", DepthOperation::Insert, BookSide::Ask},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(dispatch(depth(c.operation, c.side)));
        auto got = drain_depth();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], (DepthUpdate{"NSDQ", 2.5, 300, 4, c.book_side, c.op}))
            << "operation " << c.operation << " side '" << c.side << "'";
    }
    // An empty exchange comes through as an empty name rather than being refused.
    EXPECT_FALSE(dispatch(depth(0, "bid", "")));
    EXPECT_EQ(drain_depth().at(0).name, "");
}

TEST_F(Dispatch, SnapshotSendsBidsThenAsksAsInsertsByTheirOwnSide) {
    // Each row's own side text decides its BookSide, not the list it sits in: "ask" among the bids
    // gives Ask, and "bid" among the asks gives Bid.
    Snapshot s{"ABAT",
               {{0, "bid", 10.0, 1, "A"}, {1, "bid", 9.9, 2, "B"}, {2, "ask", 9.8, 3, "C"}},
               {{0, "ask", 10.1, 4, "D"}, {1, "bid", 10.2, 5, ""}}};
    EXPECT_FALSE(dispatch(s));
    auto got = drain_depth();
    ASSERT_EQ(got.size(), 5u);
    const std::vector<DepthUpdate> expected = {
        {"A", 10.0, 1, 0, BookSide::Bid, DepthOperation::Insert},
        {"B", 9.9, 2, 1, BookSide::Bid, DepthOperation::Insert},
        {"C", 9.8, 3, 2, BookSide::Ask, DepthOperation::Insert},
        {"D", 10.1, 4, 0, BookSide::Ask, DepthOperation::Insert},
        {"", 10.2, 5, 1, BookSide::Bid, DepthOperation::Insert},
    };
    EXPECT_EQ(got, expected);
    // An empty Snapshot sends nothing and still returns false.
    EXPECT_FALSE(dispatch(Snapshot{"ABAT", {}, {}}));
    EXPECT_TRUE(drain_depth().empty());
}

TEST_F(Dispatch, EveryKindReachesItsChannel) {
    EXPECT_FALSE(dispatch(Trade{"ABAT", "09:30:00", 3.5, 20, "IEX"}));
    EXPECT_FALSE(dispatch(RtVolume{"ABAT", 12345.0, 3.4}));
    EXPECT_FALSE(dispatch(ContractInfo{"ABAT", "American Battery", "Industrial", "Mining"}));
    EXPECT_FALSE(dispatch(DepthStatus{"ABAT", ""}));
    EXPECT_FALSE(dispatch(Luld{"ABAT", 4.0, 3.0, std::string("A")}));
    EXPECT_EQ(set.channels.trade_rx.try_recv(), (TradePrint{"09:30:00", "IEX", 3.5, 20}));
    EXPECT_EQ(set.channels.volume_rx.try_recv(), (VolumeStats{12345.0, 3.4}));
    auto contract = set.channels.contract_rx.try_recv();
    // Both the received value and the value inside it must be present before the double
    // dereference below.
    ASSERT_TRUE(contract && *contract);
    EXPECT_EQ(**contract, (ContractSummary{"American Battery", "Industrial", "Mining"}));
    EXPECT_EQ(set.channels.status_rx.try_recv(), std::string());
    EXPECT_EQ(set.channels.luld_rx.try_recv(), (LuldBand{4.0, 3.0}));
}

TEST_F(Dispatch, OnlyDepthTradeAndVolumeReceiversEndTheConnection) {
    struct Case {
        const char* name;
        L2Message message;
        bool ends;
    };
    const std::vector<Case> cases = {
        {"depth", depth(0, "bid"), true},
        {"trade", Trade{"ABAT", "t", 1, 1, ""}, true},
        {"volume", RtVolume{"ABAT", 1, 1}, true},
        {"contract", ContractInfo{"ABAT", "n", "i", "c"}, false},
        {"status", DepthStatus{"ABAT", "m"}, false},
        {"luld", Luld{"ABAT", 1, 1, std::nullopt}, false},
        {"snapshot", Snapshot{"ABAT", {{0, "bid", 1, 1, ""}, {1, "bid", 1, 1, ""}}, {}}, false},
    };
    for (const auto& c : cases) {
        RelayChannelSet fresh = make_relay_channels();
        // Drop the receiver the message goes to; every other one stays.
        switch (c.message.index()) {
            case 0:
            case 4:
                fresh.channels.depth_rx = {};
                break;
            case 1:
                fresh.channels.trade_rx = {};
                break;
            case 2:
                fresh.channels.volume_rx = {};
                break;
            case 3:
                fresh.channels.contract_rx = {};
                break;
            case 5:
                fresh.channels.status_rx = {};
                break;
            default:
                fresh.channels.luld_rx = {};
                break;
        }
        // A dropped receiver ends the connection only for depth, trade and volume; a Snapshot
        // whose depth_rx is gone still returns false.
        EXPECT_EQ(block_on(dispatch_l2_message(c.message, fresh.senders)), c.ends) << c.name;
        // trade_rx stays connected in those cases and must stay empty, showing the message reached
        // no other channel.
        if (c.message.index() != 1) {
            EXPECT_FALSE(fresh.channels.trade_rx.try_recv()) << c.name;
        }
    }
}

TEST(SeqGap, WarnsOnlyOnForwardGapsAndAlwaysStores) {
    log::ScopedLogCapture logs;
    struct Step {
        std::uint64_t seq;
        const char* warning;  // empty: none
    };
    const Step steps[] = {
        {100, ""},
        {101, ""},
        {105, "L2 QUIC seq gap: 3 messages missed (last=101, got=105)"},
        {105, ""},
        {50, ""},
        {52, "L2 QUIC seq gap: 1 messages missed (last=50, got=52)"},
        {UINT64_MAX,
         "L2 QUIC seq gap: 18446744073709551562 messages missed (last=52, "
         "got=18446744073709551615)"},
        {0, ""},
        {7, ""},  // after 0 nothing is stored: no gap is judged
    };
    // Starting at 0 means no seq is stored, so seq 100 is not judged a gap.
    std::uint64_t last = 0;
    std::size_t warnings = 0;
    for (const auto& s : steps) {
        check_quic_seq_gap(s.seq, last);
        // last takes the new seq on every step, even a duplicate or a backward one.
        EXPECT_EQ(last, s.seq);
        if (*s.warning) {
            ++warnings;
            EXPECT_TRUE(logs->contains(s.warning)) << s.warning;
        }
        // The total line count equals the warnings so far, so no step logs more than its one line.
        EXPECT_EQ(logs->lines().size(), warnings) << "after seq " << s.seq;
    }
    for (const auto& l : logs->lines()) {
        EXPECT_EQ(l.level, log::Level::Warn);
        EXPECT_EQ(l.target, "tarnwick::quic_client");
    }
    // Same count, 13 - 10 - 1 = 2, but the WebSocket check has its own message prefix and log
    // target.
    std::uint64_t ws_last = 10;
    check_ws_seq_gap(13, ws_last);
    EXPECT_EQ(logs->lines().back().message, "L2 seq gap: 2 messages missed (last=10, got=13)");
    EXPECT_EQ(logs->lines().back().target, "tarnwick::ws_client");
}

}  // namespace
}  // namespace tarnwick
