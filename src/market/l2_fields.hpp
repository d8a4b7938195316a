#pragma once

// The keys of the relay's market-data records, in declaration order (an integer key names a
// field by its place here), shared by both frame readers.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace tarnwick::l2 {

struct FieldSpec {
    std::string_view name;
    bool required;
};

// Index = the numeric "type" tag.
inline constexpr std::array<std::string_view, 7> kVariantNames = {
    "depth", "trade", "rt_volume", "contract_info", "snapshot", "depth_status", "luld"};

inline constexpr std::array<FieldSpec, 7> kDepthFields = {{
    {"symbol", true},
    {"position", true},
    {"operation", true},
    {"side", true},
    {"price", true},
    {"size", true},
    {"exchange", false},
}};

inline constexpr std::array<FieldSpec, 5> kTradeFields = {{
    {"symbol", true},
    {"time", true},
    {"price", true},
    {"size", true},
    {"exchange", false},
}};

inline constexpr std::array<FieldSpec, 3> kRtVolumeFields = {{
    {"symbol", true},
    {"total_volume", true},
    {"vwap", true},
}};

inline constexpr std::array<FieldSpec, 4> kContractInfoFields = {{
    {"symbol", true},
    {"long_name", true},
    {"industry", true},
    {"category", true},
}};

inline constexpr std::array<FieldSpec, 3> kSnapshotFields = {{
    {"symbol", true},
    {"bids", true},
    {"asks", true},
}};

inline constexpr std::array<FieldSpec, 2> kDepthStatusFields = {{
    {"symbol", true},
    {"message", true},
}};

inline constexpr std::array<FieldSpec, 4> kLuldFields = {{
    {"symbol", true},
    {"limit_up", true},
    {"limit_down", true},
    {"indicator", false},
}};

inline constexpr std::array<FieldSpec, 5> kSnapshotEntryFields = {{
    {"position", true},
    {"side", true},
    {"price", true},
    {"size", true},
    {"exchange", false},
}};

// Each variant's fields, by variant index.
inline constexpr std::array<std::span<const FieldSpec>, 7> kVariantFields = {
    kDepthFields,    kTradeFields,       kRtVolumeFields, kContractInfoFields,
    kSnapshotFields, kDepthStatusFields, kLuldFields};

// Whether a text key names a field of a snapshot row.
[[nodiscard]] constexpr bool names_row_field(std::string_view key) {
    for (const FieldSpec& field : kSnapshotEntryFields) {
        if (field.name == key) return true;
    }
    return false;
}

// Whether some message reads the value under this text key: "type" or a field name. The
// values under other text keys are never looked at by any message.
[[nodiscard]] constexpr bool read_by_some_message(std::string_view key) {
    if (key == "type") return true;
    for (const auto fields : kVariantFields) {
        for (const FieldSpec& field : fields) {
            if (field.name == key) return true;
        }
    }
    return false;
}

}  // namespace tarnwick::l2
