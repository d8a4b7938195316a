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

using ConnectedFlag = std::shared_ptr<std::atomic<bool>>;

struct RelayChannels {
    Receiver<DepthUpdate> depth_rx;
    Receiver<TradePrint> trade_rx;
    Receiver<VolumeStats> volume_rx;
    Receiver<std::optional<ContractSummary>> contract_rx;
    Receiver<std::string> status_rx;
    Receiver<LuldBand> luld_rx;
    ConnectedFlag connected;
};

// The sending ends a relay task keeps for its whole life.
struct RelaySenders {
    Sender<DepthUpdate> depth_tx;
    Sender<TradePrint> trade_tx;
    Sender<VolumeStats> volume_tx;
    Sender<std::optional<ContractSummary>> contract_tx;
    Sender<std::string> status_tx;
    Sender<LuldBand> luld_tx;
};

// The six relay channels with their capacities, and a connected flag (false).
struct RelayChannelSet {
    RelaySenders senders;
    RelayChannels channels;
};
RelayChannelSet make_relay_channels();

struct IbkrChannels {
    Receiver<DepthUpdate> depth_rx;
    Receiver<TradePrint> trade_rx;
    Receiver<VolumeStats> volume_rx;
    Receiver<std::optional<ContractSummary>> contract_rx;
    ConnectedFlag connected;
};

}  // namespace tarnwick
