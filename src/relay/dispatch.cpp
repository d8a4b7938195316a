#include "relay/dispatch.hpp"

#include <type_traits>
#include <utility>

#include "core/log.hpp"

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
    return DepthUpdate{std::move(entry.exchange), entry.price,      entry.size,
                       entry.position,            side_from_text(entry.side), DepthOperation::Insert};
}

// A Snapshot's rows: bids then asks, all inserts; the first failed send ends the Snapshot.
boost::asio::awaitable<void> dispatch_snapshot(Snapshot snapshot, RelaySenders& senders) {
    for (auto* list : {&snapshot.bids, &snapshot.asks}) {
        for (auto& entry : *list) {
            auto sent = co_await senders.depth_tx.send(snapshot_row(entry));
            if (!sent) co_return;
        }
    }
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

boost::asio::awaitable<bool> dispatch_l2_message(L2Message message, RelaySenders& senders) {
    switch (message.index()) {
        case 0: {
            auto& m = std::get<Depth>(message);
            DepthUpdate update{std::move(m.exchange), m.price, m.size, m.position,
                               side_from_text(m.side), operation_from_code(m.operation)};
            auto sent = co_await senders.depth_tx.send(std::move(update));
            co_return !sent;
        }
        case 1: {
            auto& m = std::get<Trade>(message);
            TradePrint print{std::move(m.time), std::move(m.exchange), m.price, m.size};
            auto sent = co_await senders.trade_tx.send(std::move(print));
            co_return !sent;
        }
        case 2: {
            auto& m = std::get<RtVolume>(message);
            auto sent = co_await senders.volume_tx.send(VolumeStats{m.total_volume, m.vwap});
            co_return !sent;
        }
        case 3: {
            auto& m = std::get<ContractInfo>(message);
            std::optional<ContractSummary> summary(
                ContractSummary{std::move(m.long_name), std::move(m.industry), std::move(m.category)});
            co_await senders.contract_tx.send(std::move(summary));
            co_return false;
        }
        case 4: {
            co_await dispatch_snapshot(std::move(std::get<Snapshot>(message)), senders);
            co_return false;
        }
        case 5: {
            auto& m = std::get<DepthStatus>(message);
            co_await senders.status_tx.send(std::move(m.message));
            co_return false;
        }
        default: {
            auto& m = std::get<Luld>(message);
            co_await senders.luld_tx.send(LuldBand{m.limit_up, m.limit_down});
            co_return false;
        }
    }
}

void check_quic_seq_gap(std::uint64_t seq, std::uint64_t& last_seq) {
    check_seq_gap(seq, last_seq, "tarnwick::quic_client", "L2 QUIC seq gap");
}

void check_ws_seq_gap(std::uint64_t seq, std::uint64_t& last_seq) {
    check_seq_gap(seq, last_seq, "tarnwick::ws_client", "L2 seq gap");
}

}  // namespace tarnwick
