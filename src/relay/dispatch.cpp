/*
 * Turns each relay L2Message into typed items, appends them to one pending vector per relay
 * channel in a DispatchBatch, then flushes every vector to its sender with one batch send.
 * AppendItems is the std::visit visitor; its Depth, Trade and RtVolume overloads mark their items
 * as ending the connection if lost, while contract info, snapshot rows, status text and LULD bands
 * are only discarded. flush_dispatch ORs together the per-channel results so the caller learns
 * whether the connection must end. The sequence-gap helpers are separate and each keeps its
 * caller's last number.
 */
#include "relay/dispatch.hpp"

#include <utility>
#include <variant>

#include "log/log.hpp"
#include "log/targets.hpp"

namespace tarnwick {

// Only the exact text "bid" gives Bid; any other text, including an empty string or "BID", gives
// Ask.
BookSide side_from_text(const std::string& side) {
    return side == "bid" ? BookSide::Bid : BookSide::Ask;
}

// Code 0 is Insert and 2 is Delete; 1 and any other value, negatives included, fall to Update.
DepthOperation operation_from_code(std::int32_t operation) {
    switch (operation) {
        case 0:
            return DepthOperation::Insert;
        case 2:
            return DepthOperation::Delete;
        default:
            return DepthOperation::Update;
    }
}

namespace {

// The entry's exchange string is moved out, so the entry cannot be used for it afterwards.
DepthUpdate snapshot_row(SnapshotEntry& entry) {
    return DepthUpdate{
        std::move(entry.exchange),  entry.price,           entry.size, entry.position,
        side_from_text(entry.side), DepthOperation::Insert};
}

// Sends one channel's items; true when one whose loss ends the connection did not go.
// Items for a closed channel are discarded. The vector keeps its capacity for the next
// batch.
template <class T>
boost::asio::awaitable<bool> send_all(PendingItems<T>& pending, Sender<T>& tx) {
    // ending_end is reset before the empty check, so a batch with no items still starts the next
    // batch with no ending items.
    const std::size_t ending_end = std::exchange(pending.ending_end, 0);
    if (pending.items.empty()) co_return false;
    const std::size_t count = pending.items.size();
    const bool sent = co_await tx.send_batch_from(pending.items);
    const std::size_t unsent = sent ? 0 : pending.items.size();
    pending.items.clear();
    // After a failed send the items left in the vector are taken as the unsent tail, so count -
    // unsent is how many went. Example: 5 items, 2 sent, ending_end 3: 3 > 2, so true; with
    // ending_end 2 only discardable items were lost, so false.
    co_return unsent > 0 && ending_end > count - unsent;
}

void check_seq_gap(std::uint64_t seq, std::uint64_t& last_seq, const char* target,
                   const char* label) {
    // A last_seq of zero means nothing seen yet, so the first message never warns. A repeat or
    // lower number is not reported but is still stored. Example: last 10, got 14: "3 messages
    // missed".
    if (last_seq != 0 && seq > last_seq && seq - last_seq > 1) {
        TW_WARN(target, "{}: {} messages missed (last={}, got={})", label, seq - last_seq - 1,
                last_seq, seq);
    }
    last_seq = seq;
}

}  // namespace

void AppendItems::operator()(Depth& m) const {
    batch.depth.add(OnLoss::EndConnection,
                    DepthUpdate{std::move(m.exchange), m.price, m.size, m.position,
                                side_from_text(m.side), operation_from_code(m.operation)});
}

void AppendItems::operator()(Trade& m) const {
    batch.trade.add(OnLoss::EndConnection,
                    TradePrint{std::move(m.time), std::move(m.exchange), m.price, m.size});
}

void AppendItems::operator()(RtVolume& m) const {
    batch.volume.add(OnLoss::EndConnection, VolumeStats{m.total_volume, m.vwap});
}

void AppendItems::operator()(ContractInfo& m) const {
    batch.contract.add(
        OnLoss::Discard,
        ContractSummary{std::move(m.long_name), std::move(m.industry), std::move(m.category)});
}

// Snapshot rows are added as Discard, so ending_end stays at the last Depth update in the batch.
void AppendItems::operator()(Snapshot& snapshot) const {
    // Bids then asks, all inserts.
    for (auto* list : {&snapshot.bids, &snapshot.asks})
        for (auto& entry : *list) batch.depth.add(OnLoss::Discard, snapshot_row(entry));
}

void AppendItems::operator()(DepthStatus& m) const {
    batch.status.add(OnLoss::Discard, std::move(m.message));
}

void AppendItems::operator()(Luld& m) const {
    batch.luld.add(OnLoss::Discard, LuldBand{m.limit_up, m.limit_down});
}

// The visitor moves strings out of the by-value message.
void dispatch_l2_message(L2Message message, DispatchBatch& batch) {
    std::visit(AppendItems{batch}, message);
}

boost::asio::awaitable<bool> flush_dispatch(DispatchBatch& batch, RelaySenders& senders) {
    // Every channel in row order, each to its end, also after one has ended the connection.
    bool gone = false;
// Each pending member is paired with the sender named after it with _tx appended. `|=` does not
// short-circuit, so later channels are still flushed.
#define TW_SEND(name, Item, capacity) gone |= co_await send_all(batch.name, senders.name##_tx);
    TW_RELAY_CHANNELS(TW_SEND)
#undef TW_SEND
    co_return gone;
}

// A fresh batch holds only this message's items.
boost::asio::awaitable<bool> dispatch_l2_message(L2Message message, RelaySenders& senders) {
    DispatchBatch batch;
    dispatch_l2_message(std::move(message), batch);
    co_return co_await flush_dispatch(batch, senders);
}

void check_quic_seq_gap(std::uint64_t seq, std::uint64_t& last_seq) {
    check_seq_gap(seq, last_seq, log_target::kQuicClient, "L2 QUIC seq gap");
}

void check_ws_seq_gap(std::uint64_t seq, std::uint64_t& last_seq) {
    check_seq_gap(seq, last_seq, log_target::kWsClient, "L2 seq gap");
}

}  // namespace tarnwick
