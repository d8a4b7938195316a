/*
 * Checks the capacity of each channel in the relay and IBKR sets, and the starting value of their
 * connected flag, by filling every sender until a send that does not wait is refused.
 */
#include "feed/channels.hpp"

#include <cstddef>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// How many items the channel takes before a send would have to wait.
template <class Item>
std::size_t room(Sender<Item>& tx) {
    std::size_t taken = 0;
    while (tx.try_send(Item{})) ++taken;
    return taken;
}

TEST(ChannelSets, EachRelayChannelHoldsItsCapacityAndTheFlagStartsFalse) {
    RelayChannelSet set = make_relay_channels();
    RelaySenders& tx = set.senders;
    EXPECT_EQ(room(tx.depth_tx), 1000u);
    EXPECT_EQ(room(tx.trade_tx), 1000u);
    EXPECT_EQ(room(tx.volume_tx), 200u);
    EXPECT_EQ(room(tx.contract_tx), 4u);
    EXPECT_EQ(room(tx.status_tx), 16u);
    EXPECT_EQ(room(tx.luld_tx), 50u);
    // The ASSERT stops the test before the flag is dereferenced if the set was built without one.
    ASSERT_TRUE(set.channels.connected);
    EXPECT_FALSE(set.channels.connected->load());
}

TEST(ChannelSets, TheIbkrSetIsTheFourMarketChannelsAndTheFlagStartsTrue) {
    IbkrChannelSet set = make_ibkr_channels();
    IbkrSenders& tx = set.senders;
    EXPECT_EQ(room(tx.depth_tx), 1000u);
    EXPECT_EQ(room(tx.trade_tx), 1000u);
    EXPECT_EQ(room(tx.volume_tx), 200u);
    EXPECT_EQ(room(tx.contract_tx), 4u);
    ASSERT_TRUE(set.channels.connected);
    EXPECT_TRUE(set.channels.connected->load());
}

}  // namespace
}  // namespace tarnwick
