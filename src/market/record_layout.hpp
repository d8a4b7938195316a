#pragma once

// Each relay record's fields in declaration order: its key, whether a frame must hold it,
// and the member it fills. An integer key names a field by its place here. Both frame
// readers and the fuzz comparison walk these tables, so a record's layout is written once.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/record_fields.hpp"
#include "market/envelope_keys.hpp"
#include "market/messages.hpp"

namespace tarnwick::l2 {

using fields::all_fields;
using fields::Field;
using fields::field_named;
using fields::for_each_field;
using fields::HasLayout;
using fields::is_required;
using fields::kField;
using fields::kFieldCount;
using fields::kFieldNames;
using fields::kRequiredFields;
using fields::Layout;
using fields::optional_field;
using fields::required_field;
using fields::with_field;

}  // namespace tarnwick::l2

// The tables. A message's "type" tag is in kMessageTags (market/messages.hpp).
namespace tarnwick::fields {

template <>
struct Layout<Depth> {
    static constexpr auto fields = std::tuple{
        required_field("symbol", &Depth::symbol),
        required_field("position", &Depth::position),
        required_field("operation", &Depth::operation),
        required_field("side", &Depth::side),
        required_field("price", &Depth::price),
        required_field("size", &Depth::size),
        optional_field("exchange", &Depth::exchange),
    };
};

template <>
struct Layout<Trade> {
    static constexpr auto fields = std::tuple{
        required_field("symbol", &Trade::symbol),     required_field("time", &Trade::time),
        required_field("price", &Trade::price),       required_field("size", &Trade::size),
        optional_field("exchange", &Trade::exchange),
    };
};

template <>
struct Layout<RtVolume> {
    static constexpr auto fields = std::tuple{
        required_field("symbol", &RtVolume::symbol),
        required_field("total_volume", &RtVolume::total_volume),
        required_field("vwap", &RtVolume::vwap),
    };
};

template <>
struct Layout<ContractInfo> {
    static constexpr auto fields = std::tuple{
        required_field("symbol", &ContractInfo::symbol),
        required_field("long_name", &ContractInfo::long_name),
        required_field("industry", &ContractInfo::industry),
        required_field("category", &ContractInfo::category),
    };
};

template <>
struct Layout<Snapshot> {
    static constexpr auto fields = std::tuple{
        required_field("symbol", &Snapshot::symbol),
        required_field("bids", &Snapshot::bids),
        required_field("asks", &Snapshot::asks),
    };
};

template <>
struct Layout<DepthStatus> {
    static constexpr auto fields = std::tuple{
        required_field("symbol", &DepthStatus::symbol),
        required_field("message", &DepthStatus::message),
    };
};

template <>
struct Layout<Luld> {
    static constexpr auto fields = std::tuple{
        required_field("symbol", &Luld::symbol),
        required_field("limit_up", &Luld::limit_up),
        required_field("limit_down", &Luld::limit_down),
        optional_field("indicator", &Luld::indicator),
    };
};

template <>
struct Layout<SnapshotEntry> {
    static constexpr auto fields = std::tuple{
        required_field("position", &SnapshotEntry::position),
        required_field("side", &SnapshotEntry::side),
        required_field("price", &SnapshotEntry::price),
        required_field("size", &SnapshotEntry::size),
        optional_field("exchange", &SnapshotEntry::exchange),
    };
};

}  // namespace tarnwick::fields

namespace tarnwick::l2 {

inline constexpr std::size_t kVariantCount = std::variant_size_v<L2Message>;

template <std::size_t I>
using VariantRecord = std::variant_alternative_t<I, L2Message>;

// Calls `f` with std::type_identity<Record> of the variant at `index` (below kVariantCount).
template <std::size_t I = 0, class F>
[[gnu::always_inline]] constexpr decltype(auto) with_variant(std::size_t index, F&& f) {
    if constexpr (I + 1 == kVariantCount) {
        return f(std::type_identity<VariantRecord<I>>{});
    } else {
        if (index == I) return f(std::type_identity<VariantRecord<I>>{});
        return with_variant<I + 1>(index, std::forward<F>(f));
    }
}

namespace detail {

template <std::size_t... I>
constexpr std::size_t most_fields(std::index_sequence<I...>) {
    return std::max({kFieldCount<VariantRecord<I>>...});
}

// Every message's field names one after another, repeats included.
template <std::size_t... I>
constexpr auto all_field_names(std::index_sequence<I...>) {
    std::array<std::string_view, (kFieldCount<VariantRecord<I>> + ...)> names{};
    auto next = names.begin();
    ((next = std::copy(kFieldNames<VariantRecord<I>>.begin(), kFieldNames<VariantRecord<I>>.end(),
                       next)),
     ...);
    return names;
}

inline constexpr auto kAllFieldNames = all_field_names(std::make_index_sequence<kVariantCount>{});

constexpr bool first_of_its_name(std::size_t i) {
    const auto* at = kAllFieldNames.begin() + i;
    return std::find(kAllFieldNames.begin(), at, *at) == at;
}

constexpr std::size_t distinct_field_names() {
    std::size_t count = 0;
    for (std::size_t i = 0; i < kAllFieldNames.size(); ++i) count += first_of_its_name(i) ? 1 : 0;
    return count;
}

}  // namespace detail

// By variant index: the names the "type" tag may hold.
inline constexpr auto kVariantNames = std::apply(
    [](const auto&... tag) { return std::array<std::string_view, sizeof...(tag)>{tag.text...}; },
    kMessageTags);

// The most fields of any message: an integer key below this may name a field of one.
inline constexpr std::size_t kMostMessageFields =
    detail::most_fields(std::make_index_sequence<kVariantCount>{});

// Every key that names a field of some message, each once.
inline constexpr auto kMessageFieldKeys = [] {
    std::array<std::string_view, detail::distinct_field_names()> keys{};
    auto next = keys.begin();
    for (std::size_t i = 0; i < detail::kAllFieldNames.size(); ++i) {
        if (detail::first_of_its_name(i)) *next++ = detail::kAllFieldNames[i];
    }
    return keys;
}();

// A snapshot row in sequence form: its fields in declaration order, which may stop after
// the last required one.
inline constexpr std::size_t kRowLength = kFieldCount<SnapshotEntry>;
inline constexpr std::size_t kShortestRow = [] {
    std::size_t shortest = 0;
    for (std::size_t i = 0; i < kRowLength; ++i) {
        if (is_required<SnapshotEntry>(i)) shortest = i + 1;
    }
    return shortest;
}();

// ---- checks of the tables ----

namespace layout_check {

using fields::check::follows_declaration_order;
using fields::check::members;
using fields::check::names_unique;
using fields::check::same_object;
using fields::check::Unbuilt;

// "seq" and "type" are taken out of the frame before a message reads its fields.
template <class Record>
consteval bool no_envelope_key() {
    for (const std::string_view name : kFieldNames<Record>) {
        if (name == kSeqKey || name == kTypeKey) return false;
    }
    return true;
}

template <class Record>
consteval bool sound() {
    static_assert(kFieldCount<Record> <= 32, "the readers keep the fields seen in 32 bits");
    static_assert(follows_declaration_order<Record>(),
                  "a layout lists every member of its record, in declaration order");
    static_assert(names_unique<Record>(), "two fields of one record share a key");
    static_assert(no_envelope_key<Record>(), "a field is keyed \"seq\" or \"type\"");
    return true;
}

template <std::size_t... I>
consteval bool all_sound(std::index_sequence<I...>) {
    return (sound<VariantRecord<I>>() && ... && sound<SnapshotEntry>());
}
static_assert(all_sound(std::make_index_sequence<kVariantCount>{}));

}  // namespace layout_check

}  // namespace tarnwick::l2
