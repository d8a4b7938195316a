#pragma once

// Relay messages into channel items, and the sequence-gap checks of both relay clients.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "feed/channels.hpp"
#include "market/messages.hpp"

namespace tarnwick {

// Whether losing an item to a closed channel ends the connection.
enum class OnLoss { Discard, EndConnection };

// One relay channel's items waiting for the next flush, in the order the messages came.
template <class Item>
struct PendingItems {
    std::vector<Item> items;
    // One past the last item whose loss ends the connection: a Snapshot's rows after a
    // Depth message's update end only their Snapshot.
    std::size_t ending_end = 0;

    template <class... Args>
    void add(OnLoss on_loss, Args&&... args) {
        items.emplace_back(std::forward<Args>(args)...);
        if (on_loss == OnLoss::EndConnection) ending_end = items.size();
    }
};

// The channel items of the messages read so far on one connection, one member per relay
// channel, named as its row.
struct DispatchBatch {
#define TW_PENDING(name, Item, capacity) PendingItems<Item> name;
    TW_RELAY_CHANNELS(TW_PENDING)
#undef TW_PENDING

    [[nodiscard]] std::size_t size() const {
        std::size_t total = 0;
#define TW_ADD_SIZE(name, Item, capacity) total += name.items.size();
        TW_RELAY_CHANNELS(TW_ADD_SIZE)
#undef TW_ADD_SIZE
        return total;
    }
    [[nodiscard]] bool empty() const { return size() == 0; }
};

// What each message adds to a batch: one overload per alternative of L2Message and none
// that takes any type, so a message without its own handler does not compile.
struct AppendItems {
    DispatchBatch& batch;
    void operator()(Depth& message) const;
    void operator()(Trade& message) const;
    void operator()(RtVolume& message) const;
    void operator()(ContractInfo& message) const;
    void operator()(Snapshot& message) const;
    void operator()(DepthStatus& message) const;
    void operator()(Luld& message) const;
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
