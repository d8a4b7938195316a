#pragma once

// The relay's market-data messages, as decoded from one MessagePack frame.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

namespace tarnwick {

struct Depth {
    std::string symbol;
    std::int32_t position = 0;
    std::int32_t operation = 0;  // 0 insert, 2 delete, anything else update
    std::string side;            // exactly "bid" is the bid side, anything else the ask side
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;  // empty when the frame has none
    friend bool operator==(const Depth&, const Depth&) = default;
};

struct Trade {
    std::string symbol;
    std::string time;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
    friend bool operator==(const Trade&, const Trade&) = default;
};

struct RtVolume {
    std::string symbol;
    double total_volume = 0.0;
    double vwap = 0.0;
    friend bool operator==(const RtVolume&, const RtVolume&) = default;
};

struct ContractInfo {
    std::string symbol;
    std::string long_name;
    std::string industry;
    std::string category;
    friend bool operator==(const ContractInfo&, const ContractInfo&) = default;
};

struct SnapshotEntry {
    std::int32_t position = 0;
    std::string side;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
    friend bool operator==(const SnapshotEntry&, const SnapshotEntry&) = default;
};

struct Snapshot {
    std::string symbol;
    std::vector<SnapshotEntry> bids;
    std::vector<SnapshotEntry> asks;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

struct DepthStatus {
    std::string symbol;
    std::string message;
    friend bool operator==(const DepthStatus&, const DepthStatus&) = default;
};

struct Luld {
    std::string symbol;
    double limit_up = 0.0;
    double limit_down = 0.0;
    std::optional<std::string> indicator;
    friend bool operator==(const Luld&, const Luld&) = default;
};

// A message's "type" tag as text. Its numeric form is the message's index in L2Message.
template <class Message>
struct MessageTag {
    std::string_view text;
};

// The "type" tags in the order of their numeric form: both forms are the relay's, so
// L2Message's order is checked against this table below, and each tag is written only here.
// clang-format off
inline constexpr std::tuple kMessageTags{
    MessageTag<Depth>{"depth"},
    MessageTag<Trade>{"trade"},
    MessageTag<RtVolume>{"rt_volume"},
    MessageTag<ContractInfo>{"contract_info"},
    MessageTag<Snapshot>{"snapshot"},
    MessageTag<DepthStatus>{"depth_status"},
    MessageTag<Luld>{"luld"},
};
// clang-format on

using L2Message = std::variant<Depth, Trade, RtVolume, ContractInfo, Snapshot, DepthStatus, Luld>;

// Whether a tag table names a variant's alternatives one for one, in the variant's order.
template <class Variant, class Tags>
inline constexpr bool kTagsFollow = false;
template <class Variant, class... Message>
inline constexpr bool kTagsFollow<Variant, std::tuple<MessageTag<Message>...>> =
    std::is_same_v<Variant, std::variant<Message...>>;

static_assert(kTagsFollow<L2Message, std::remove_const_t<decltype(kMessageTags)>>,
              "kMessageTags lists L2Message's alternatives, in its order");

// The text form of a message's "type" tag.
template <class Message>
inline constexpr std::string_view kMessageTag = std::get<MessageTag<Message>>(kMessageTags).text;

struct L2Envelope {
    std::uint64_t seq = 0;
    L2Message body;
    friend bool operator==(const L2Envelope&, const L2Envelope&) = default;
};

}  // namespace tarnwick
