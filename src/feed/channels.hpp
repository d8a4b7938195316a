#pragma once

// The item channels of a feed run and what the transports hand back.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/channel.hpp"
#include "market/items.hpp"

namespace tarnwick {

inline constexpr std::size_t DEPTH_CHANNEL_CAPACITY = 1000;
inline constexpr std::size_t TRADE_CHANNEL_CAPACITY = 1000;
inline constexpr std::size_t VOLUME_CHANNEL_CAPACITY = 200;
inline constexpr std::size_t CONTRACT_CHANNEL_CAPACITY = 4;
inline constexpr std::size_t STATUS_CHANNEL_CAPACITY = 16;
inline constexpr std::size_t LULD_CHANNEL_CAPACITY = 50;

// The item channels, one row each: X(name, item type, capacity). Every place that handles
// one channel of each kind walks these rows, in this order: the channel records and their
// senders below, the building of a channel set, a relay batch and its flush, and the
// forwarders a feed run starts. Every feed has the market channels; a relay feed has its
// own two after them.
#define TW_MARKET_CHANNELS(X)                       \
    X(depth, DepthUpdate, DEPTH_CHANNEL_CAPACITY)   \
    X(trade, TradePrint, TRADE_CHANNEL_CAPACITY)    \
    X(volume, VolumeStats, VOLUME_CHANNEL_CAPACITY) \
    X(contract, std::optional<ContractSummary>, CONTRACT_CHANNEL_CAPACITY)
#define TW_RELAY_CHANNELS(X)                        \
    TW_MARKET_CHANNELS(X)                           \
    X(status, std::string, STATUS_CHANNEL_CAPACITY) \
    X(luld, LuldBand, LULD_CHANNEL_CAPACITY)

// One empty type per row, named as the row, to pick a kind's own code by overload.
namespace item_kind {
#define TW_KIND_TAG(name, Item, capacity) \
    struct name {};
TW_RELAY_CHANNELS(TW_KIND_TAG)
#undef TW_KIND_TAG
}  // namespace item_kind

using ConnectedFlag = std::shared_ptr<std::atomic<bool>>;

#define TW_RECEIVER(name, Item, capacity) Receiver<Item> name##_rx;
#define TW_SENDER(name, Item, capacity) Sender<Item> name##_tx;

// depth_rx, trade_rx, volume_rx, contract_rx, status_rx, luld_rx, then the flag.
struct RelayChannels {
    TW_RELAY_CHANNELS(TW_RECEIVER)
    ConnectedFlag connected;
};

// The sending ends a relay task keeps for its whole life.
struct RelaySenders {
    TW_RELAY_CHANNELS(TW_SENDER)
};

// depth_rx, trade_rx, volume_rx, contract_rx, then the flag.
struct IbkrChannels {
    TW_MARKET_CHANNELS(TW_RECEIVER)
    ConnectedFlag connected;
};

// The sending ends the Interactive Brokers tasks share out, one each.
struct IbkrSenders {
    TW_MARKET_CHANNELS(TW_SENDER)
};

#undef TW_SENDER
#undef TW_RECEIVER

// The six relay channels with their capacities, and a connected flag (false).
struct RelayChannelSet {
    RelaySenders senders;
    RelayChannels channels;
};
RelayChannelSet make_relay_channels();

// The four market channels with their capacities, and a connected flag (true: they are
// made once the API client is connected).
struct IbkrChannelSet {
    IbkrSenders senders;
    IbkrChannels channels;
};
IbkrChannelSet make_ibkr_channels();

}  // namespace tarnwick
