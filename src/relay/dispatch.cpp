#include "relay/dispatch.hpp"

#include <type_traits>
#include <utility>

#include "log/log.hpp"
#include "log/targets.hpp"

namespace tarnwick {

BookSide side_from_text(const std::string& side) {
    return side == "bid" ? BookSide::Bid : BookSide::Ask;
}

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

DepthUpdate snapshot_row(SnapshotEntry& entry) {
    return DepthUpdate{
        std::move(entry.exchange),  entry.price,           entry.size, entry.position,
        side_from_text(entry.side), DepthOperation::Insert};
}

// Sends one channel's items; on a closed channel how many did not go (0 when all went),
// which are discarded. The vector keeps its capacity for the next batch.
template <class T>
boost::asio::awaitable<std::size_t> send_all(std::vector<T>& items, Sender<T>& tx) {
    if (items.empty()) co_return 0;
    const bool sent = co_await tx.send_batch_from(items);
    const std::size_t unsent = sent ? 0 : items.size();
    items.clear();
    co_return unsent;
}

void check_seq_gap(std::uint64_t seq, std::uint64_t& last_seq, const char* target,
                   const char* label) {
    if (last_seq != 0 && seq > last_seq && seq - last_seq > 1) {
        TW_WARN(target, "{}: {} messages missed (last={}, got={})", label, seq - last_seq - 1,
                last_seq, seq);
    }
    last_seq = seq;
}

}  // namespace

void dispatch_l2_message(L2Message message, DispatchBatch& batch) {
    switch (message.index()) {
        case 0: {
            auto& m = std::get<Depth>(message);
            batch.depth.push_back(DepthUpdate{std::move(m.exchange), m.price, m.size, m.position,
                                              side_from_text(m.side),
                                              operation_from_code(m.operation)});
            batch.depth_message_end = batch.depth.size();
            return;
        }
        case 1: {
            auto& m = std::get<Trade>(message);
            batch.trades.push_back(
                TradePrint{std::move(m.time), std::move(m.exchange), m.price, m.size});
            return;
        }
        case 2: {
            auto& m = std::get<RtVolume>(message);
            batch.volume.push_back(VolumeStats{m.total_volume, m.vwap});
            return;
        }
        case 3: {
            auto& m = std::get<ContractInfo>(message);
            batch.contract.emplace_back(ContractSummary{
                std::move(m.long_name), std::move(m.industry), std::move(m.category)});
            return;
        }
        case 4: {
            // Bids then asks, all inserts.
            auto& snapshot = std::get<Snapshot>(message);
            for (auto* list : {&snapshot.bids, &snapshot.asks})
                for (auto& entry : *list) batch.depth.push_back(snapshot_row(entry));
            return;
        }
        case 5: {
            batch.status.push_back(std::move(std::get<DepthStatus>(message).message));
            return;
        }
        default: {
            auto& m = std::get<Luld>(message);
            batch.luld.push_back(LuldBand{m.limit_up, m.limit_down});
            return;
        }
    }
}

boost::asio::awaitable<bool> flush_dispatch(DispatchBatch& batch, RelaySenders& senders) {
    const std::size_t depth_count = batch.depth.size();
    const std::size_t depth_message_end = batch.depth_message_end;
    batch.depth_message_end = 0;
    // A Snapshot's rows left over on a closed channel end only that Snapshot; a Depth
    // message's update left over ends the connection.
    const std::size_t depth_unsent = co_await send_all(batch.depth, senders.depth_tx);
    bool gone = depth_unsent > 0 && depth_message_end > depth_count - depth_unsent;
    gone |= co_await send_all(batch.trades, senders.trade_tx) > 0;
    gone |= co_await send_all(batch.volume, senders.volume_tx) > 0;
    co_await send_all(batch.contract, senders.contract_tx);
    co_await send_all(batch.status, senders.status_tx);
    co_await send_all(batch.luld, senders.luld_tx);
    co_return gone;
}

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
