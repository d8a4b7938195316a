#pragma once

// Relay messages into channel items, and the sequence-gap checks of both relay clients.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "feed/channels.hpp"
#include "market/messages.hpp"

namespace tarnwick {

// Sends the message's items in order, each send waiting for room. True when the
// connection has to end: the depth, trade or volume channel has lost its receiver.
boost::asio::awaitable<bool> dispatch_l2_message(L2Message message, RelaySenders& senders);

// Warns on a gap and always stores `seq` as the connection's last sequence number.
void check_quic_seq_gap(std::uint64_t seq, std::uint64_t& last_seq);
void check_ws_seq_gap(std::uint64_t seq, std::uint64_t& last_seq);

[[nodiscard]] BookSide side_from_text(const std::string& side);
[[nodiscard]] DepthOperation operation_from_code(std::int32_t operation);

}  // namespace tarnwick
