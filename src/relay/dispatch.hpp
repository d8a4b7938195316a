#pragma once

// Relay messages into channel items, and the sequence-gap checks of both relay clients.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "feed/channels.hpp"
#include "market/messages.hpp"

namespace tarnwick {

// The channel items of the messages read so far on one connection, one vector per relay
// channel, each in the order the messages came.
struct DispatchBatch {
    std::vector<DepthUpdate> depth;
    std::vector<TradePrint> trades;
    std::vector<VolumeStats> volume;
    std::vector<std::optional<ContractSummary>> contract;
    std::vector<std::string> status;
    std::vector<LuldBand> luld;
    // One past the last depth item that came from a Depth message (not a Snapshot): only
    // those end the connection when the depth channel is gone.
    std::size_t depth_message_end = 0;

    [[nodiscard]] std::size_t size() const {
        return depth.size() + trades.size() + volume.size() + contract.size() + status.size() +
               luld.size();
    }
    [[nodiscard]] bool empty() const { return size() == 0; }
};

// Appends the message's items, in order, to the batch.
void dispatch_l2_message(L2Message message, DispatchBatch& batch);

// Hands each non-empty vector of the batch to its channel with one send_batch, waiting for
// room, and leaves the batch empty. True when the connection has to end: the depth, trade
// or volume channel has lost its receiver while an item of a Depth, Trade or RtVolume
// message was still to go. Items for a closed channel are discarded.
boost::asio::awaitable<bool> flush_dispatch(DispatchBatch& batch, RelaySenders& senders);

// One message on its own: dispatch_l2_message into a batch, then flush_dispatch.
boost::asio::awaitable<bool> dispatch_l2_message(L2Message message, RelaySenders& senders);

// Warns on a gap and always stores `seq` as the connection's last sequence number.
void check_quic_seq_gap(std::uint64_t seq, std::uint64_t& last_seq);
void check_ws_seq_gap(std::uint64_t seq, std::uint64_t& last_seq);

[[nodiscard]] BookSide side_from_text(const std::string& side);
[[nodiscard]] DepthOperation operation_from_code(std::int32_t operation);

}  // namespace tarnwick
