/*
 * Turns one L2Message into a single MessagePack map: "seq" and a "type" string first, then that
 * message's own fields by name. The map size written first must equal the number of key/value
 * pairs that follow, which is why Depth and Luld count their optional field before writing
 * anything. encode_frame chooses the case from the variant's index, and snapshot_rows writes one
 * side of a book as an array of small maps.
 */
#pragma once

// Relay frames: one MessagePack map with "seq", "type" and the message's fields, as the
// relay encodes them. Header-only; the fake relay of the tests uses it as well.

#include <cstdint>
#include <vector>

#include "market/messages.hpp"
#include "sim-relay/msgpack_writer.hpp"

namespace tarnwick::sim {

namespace detail {
// Writes the array length as the row count, so an empty side encodes as an empty array; each row
// is a five-entry map with the same field names a depth frame uses.
inline void snapshot_rows(MsgpackWriter& w, const std::vector<SnapshotEntry>& rows) {
    w.array(static_cast<std::uint32_t>(rows.size()));
    for (const auto& r : rows) {
        w.map(5);
        w.str("position");
        w.sint(r.position);
        w.str("side");
        w.str(r.side);
        w.str("price");
        w.f64(r.price);
        w.str("size");
        w.sint(r.size);
        w.str("exchange");
        w.str(r.exchange);
    }
}
}  // namespace detail

inline std::vector<std::uint8_t> encode_frame(std::uint64_t seq, const L2Message& message) {
    MsgpackWriter w;
    // Each case number must be that alternative's place in L2Message, or the std::get inside it
    // throws std::bad_variant_access; every index from 6 up is read as Luld.
    switch (message.index()) {
        case 0: {
            const auto& m = std::get<Depth>(message);
            // An empty exchange is left out rather than sent as an empty string, giving 8 entries
            // instead of 9; the check here and the one below must agree.
            w.map(m.exchange.empty() ? 8 : 9);
            w.str("seq");
            // seq goes out unsigned, while position, operation and size go through sint.
            w.uint(seq);
            w.str("type");
            w.str("depth");
            w.str("symbol");
            w.str(m.symbol);
            w.str("position");
            w.sint(m.position);
            w.str("operation");
            w.sint(m.operation);
            w.str("side");
            w.str(m.side);
            w.str("price");
            w.f64(m.price);
            w.str("size");
            w.sint(m.size);
            if (!m.exchange.empty()) {
                w.str("exchange");
                w.str(m.exchange);
            }
            break;
        }
        case 1: {
            const auto& m = std::get<Trade>(message);
            // Seven entries: seq, type and five fields; unlike depth, a trade always carries its
            // exchange, empty or not.
            w.map(7);
            w.str("seq");
            w.uint(seq);
            w.str("type");
            w.str("trade");
            w.str("symbol");
            w.str(m.symbol);
            w.str("time");
            w.str(m.time);
            w.str("price");
            w.f64(m.price);
            w.str("size");
            w.sint(m.size);
            w.str("exchange");
            w.str(m.exchange);
            break;
        }
        case 2: {
            const auto& m = std::get<RtVolume>(message);
            w.map(5);
            w.str("seq");
            w.uint(seq);
            w.str("type");
            w.str("rt_volume");
            w.str("symbol");
            w.str(m.symbol);
            w.str("total_volume");
            w.f64(m.total_volume);
            w.str("vwap");
            w.f64(m.vwap);
            break;
        }
        case 3: {
            const auto& m = std::get<ContractInfo>(message);
            // Six entries: seq, type, symbol and the three descriptive strings.
            w.map(6);
            w.str("seq");
            w.uint(seq);
            w.str("type");
            w.str("contract_info");
            w.str("symbol");
            w.str(m.symbol);
            w.str("long_name");
            w.str(m.long_name);
            w.str("industry");
            w.str(m.industry);
            w.str("category");
            w.str(m.category);
            break;
        }
        case 4: {
            const auto& m = std::get<Snapshot>(message);
            // Five entries, two of them arrays of rows written by snapshot_rows, bids before asks.
            w.map(5);
            w.str("seq");
            w.uint(seq);
            w.str("type");
            w.str("snapshot");
            w.str("symbol");
            w.str(m.symbol);
            w.str("bids");
            detail::snapshot_rows(w, m.bids);
            w.str("asks");
            detail::snapshot_rows(w, m.asks);
            break;
        }
        case 5: {
            const auto& m = std::get<DepthStatus>(message);
            w.map(4);
            w.str("seq");
            w.uint(seq);
            w.str("type");
            w.str("depth_status");
            w.str("symbol");
            w.str(m.symbol);
            w.str("message");
            w.str(m.message);
            break;
        }
        default: {
            const auto& m = std::get<Luld>(message);
            // The indicator is optional, so the count is 6 with it and 5 without; SimMarket's
            // opening band carries one, its periodic bands none.
            w.map(m.indicator ? 6 : 5);
            w.str("seq");
            w.uint(seq);
            w.str("type");
            w.str("luld");
            w.str("symbol");
            w.str(m.symbol);
            w.str("limit_up");
            w.f64(m.limit_up);
            w.str("limit_down");
            w.f64(m.limit_down);
            if (m.indicator) {
                w.str("indicator");
                w.str(*m.indicator);
            }
            break;
        }
    }
    return w.take();
}

}  // namespace tarnwick::sim
