/*
 * Plain value types, one per kind of market item: a book change, a trade, volume figures, contract
 * text and a price band. Each compares equal member by member through a defaulted operator==, so
 * two items match only when every field matches, strings and doubles included; a NaN price makes
 * an item unequal even to itself.
 */
#pragma once

// The items that transports put on their channels and the forwarders store.

#include <cstdint>
#include <string>

namespace tarnwick {

enum class BookSide : std::uint8_t { Bid = 0, Ask = 1 };
// Every side and operation has an explicit one-byte value, so its number does not depend on where
// it is listed.
enum class DepthOperation : std::uint8_t { Insert = 0, Update = 1, Delete = 2 };

struct DepthUpdate {
    std::string name;  // exchange or market maker; may be empty
    double price = 0.0;
    std::int64_t size = 0;
    std::int32_t position = 0;
    BookSide side = BookSide::Bid;
    DepthOperation operation = DepthOperation::Insert;
    friend bool operator==(const DepthUpdate&, const DepthUpdate&) = default;
};

struct TradePrint {
    std::string time;
    std::string exchange;
    double price = 0.0;
    std::int64_t size = 0;
    friend bool operator==(const TradePrint&, const TradePrint&) = default;
};

struct VolumeStats {
    double total_volume = 0.0;
    double vwap = 0.0;
    friend bool operator==(const VolumeStats&, const VolumeStats&) = default;
};

struct ContractSummary {
    std::string long_name;
    std::string industry;
    std::string category;
    friend bool operator==(const ContractSummary&, const ContractSummary&) = default;
};

struct LuldBand {
    double limit_up = 0.0;
    double limit_down = 0.0;
    friend bool operator==(const LuldBand&, const LuldBand&) = default;
};

}  // namespace tarnwick
