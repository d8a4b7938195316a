#include "feed/channels.hpp"

namespace tarnwick {

RelayChannelSet make_relay_channels() {
    RelayChannelSet set;
    std::tie(set.senders.depth_tx, set.channels.depth_rx) =
        make_channel<DepthUpdate>(DEPTH_CHANNEL_CAPACITY);
    std::tie(set.senders.trade_tx, set.channels.trade_rx) =
        make_channel<TradePrint>(TRADE_CHANNEL_CAPACITY);
    std::tie(set.senders.volume_tx, set.channels.volume_rx) =
        make_channel<VolumeStats>(VOLUME_CHANNEL_CAPACITY);
    std::tie(set.senders.contract_tx, set.channels.contract_rx) =
        make_channel<std::optional<ContractSummary>>(CONTRACT_CHANNEL_CAPACITY);
    std::tie(set.senders.status_tx, set.channels.status_rx) =
        make_channel<std::string>(STATUS_CHANNEL_CAPACITY);
    std::tie(set.senders.luld_tx, set.channels.luld_rx) =
        make_channel<LuldBand>(LULD_CHANNEL_CAPACITY);
    set.channels.connected = std::make_shared<std::atomic<bool>>(false);
    return set;
}

}  // namespace tarnwick
