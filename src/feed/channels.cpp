/*
 * Builds a feed run's channel sets: one channel per table row, its sender and receiver stored in
 * separate records.
 */
#include "feed/channels.hpp"

#include <tuple>

namespace tarnwick {

// In row order, each with its capacity.
#define TW_MAKE_CHANNEL(name, Item, capacity) \
    std::tie(set.senders.name##_tx, set.channels.name##_rx) = make_channel<Item>(capacity);

RelayChannelSet make_relay_channels() {
    RelayChannelSet set;
    // std::tie splits each new channel's pair into its two records.
    TW_RELAY_CHANNELS(TW_MAKE_CHANNEL)
    set.channels.connected = std::make_shared<std::atomic<bool>>(false);
    return set;
}

IbkrChannelSet make_ibkr_channels() {
    IbkrChannelSet set;
    TW_MARKET_CHANNELS(TW_MAKE_CHANNEL)
    set.channels.connected = std::make_shared<std::atomic<bool>>(true);
    return set;
}

#undef TW_MAKE_CHANNEL

}  // namespace tarnwick
