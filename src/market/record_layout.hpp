#pragma once

// Each relay record's fields in declaration order: its key, whether a frame must hold it,
// and the member it fills. An integer key names a field by its place here. Both frame
// readers and the fuzz comparison walk these tables, so a record's layout is written once.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "market/messages.hpp"

namespace tarnwick::l2 {

template <class Record, class T>
struct Field {
    std::string_view name;
    bool required;
    T Record::*member;
};

template <class Record, class T>
constexpr Field<Record, T> required_field(std::string_view name, T Record::*member) {
    return {name, true, member};
}
template <class Record, class T>
constexpr Field<Record, T> optional_field(std::string_view name, T Record::*member) {
    return {name, false, member};
}

// `tag`: the "type" name of a message (the variant index comes from L2Message's order).
template <class Record>
struct Layout;

template <>
struct Layout<Depth> {
    static constexpr std::string_view tag = "depth";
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
    static constexpr std::string_view tag = "trade";
    static constexpr auto fields = std::tuple{
        required_field("symbol", &Trade::symbol),     required_field("time", &Trade::time),
        required_field("price", &Trade::price),       required_field("size", &Trade::size),
        optional_field("exchange", &Trade::exchange),
    };
};

template <>
struct Layout<RtVolume> {
    static constexpr std::string_view tag = "rt_volume";
    static constexpr auto fields = std::tuple{
        required_field("symbol", &RtVolume::symbol),
        required_field("total_volume", &RtVolume::total_volume),
        required_field("vwap", &RtVolume::vwap),
    };
};

template <>
struct Layout<ContractInfo> {
    static constexpr std::string_view tag = "contract_info";
    static constexpr auto fields = std::tuple{
        required_field("symbol", &ContractInfo::symbol),
        required_field("long_name", &ContractInfo::long_name),
        required_field("industry", &ContractInfo::industry),
        required_field("category", &ContractInfo::category),
    };
};

template <>
struct Layout<Snapshot> {
    static constexpr std::string_view tag = "snapshot";
    static constexpr auto fields = std::tuple{
        required_field("symbol", &Snapshot::symbol),
        required_field("bids", &Snapshot::bids),
        required_field("asks", &Snapshot::asks),
    };
};

template <>
struct Layout<DepthStatus> {
    static constexpr std::string_view tag = "depth_status";
    static constexpr auto fields = std::tuple{
        required_field("symbol", &DepthStatus::symbol),
        required_field("message", &DepthStatus::message),
    };
};

template <>
struct Layout<Luld> {
    static constexpr std::string_view tag = "luld";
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

// ---- what the tables give ----

template <class T>
concept HasLayout = requires {
    Layout<T>::fields;
};

template <class Record>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(Layout<Record>::fields)>;

template <class Record, std::size_t I>
inline constexpr auto kField = std::get<I>(Layout<Record>::fields);

template <class Record>
inline constexpr auto kFieldNames = std::apply(
    [](const auto&... field) {
        return std::array<std::string_view, sizeof...(field)>{field.name...};
    },
    Layout<Record>::fields);

template <class Record>
constexpr bool is_required(std::size_t index) {
    constexpr auto required = std::apply(
        [](const auto&... field) { return std::array<bool, sizeof...(field)>{field.required...}; },
        Layout<Record>::fields);
    return required[index];
}

// Bit i set: field i is required.
template <class Record>
inline constexpr std::uint32_t kRequiredFields = [] {
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < kFieldCount<Record>; ++i) {
        if (is_required<Record>(i)) bits |= std::uint32_t{1} << i;
    }
    return bits;
}();

// The place of the field named `name`, or kFieldCount when the record has none.
template <class Record>
constexpr std::size_t field_named(std::string_view name) {
    const auto& names = kFieldNames<Record>;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    return names.size();
}

// Calls `f` with the field at `index` (below kFieldCount) and returns what it returns. A
// chain of comparisons with constants, which the compiler turns into a switch.
// Inlined whole, so that the chain sits in its caller as the switch it stands for.
template <class Record, std::size_t I = 0, class F>
[[gnu::always_inline]] constexpr decltype(auto) with_field(std::size_t index, F&& f) {
    if constexpr (I + 1 == kFieldCount<Record>) {
        return f(kField<Record, I>);
    } else {
        if (index == I) return f(kField<Record, I>);
        return with_field<Record, I + 1>(index, std::forward<F>(f));
    }
}

// Whether `f` holds for every field.
template <class Record, class F>
constexpr bool all_fields(F&& f) {
    return std::apply([&](const auto&... field) { return (f(field) && ...); },
                      Layout<Record>::fields);
}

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
constexpr auto variant_names(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{Layout<VariantRecord<I>>::tag...};
}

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
inline constexpr auto kVariantNames =
    detail::variant_names(std::make_index_sequence<kVariantCount>{});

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

// Storage for a record that is never constructed: only its members' addresses are taken.
template <class Record>
union Unbuilt {
    Record record;
    char none;
    constexpr Unbuilt() : none() {}
    constexpr ~Unbuilt() {}
};

// The record's members in declaration order; binding them fails to compile unless the
// record has exactly N.
template <std::size_t N, class R>
constexpr auto members(R& r) {
    static_assert(N >= 2 && N <= 8, "extend members() to this many fields");
    if constexpr (N == 2) {
        auto& [a, b] = r;
        return std::tie(a, b);
    } else if constexpr (N == 3) {
        auto& [a, b, c] = r;
        return std::tie(a, b, c);
    } else if constexpr (N == 4) {
        auto& [a, b, c, d] = r;
        return std::tie(a, b, c, d);
    } else if constexpr (N == 5) {
        auto& [a, b, c, d, e] = r;
        return std::tie(a, b, c, d, e);
    } else if constexpr (N == 6) {
        auto& [a, b, c, d, e, f] = r;
        return std::tie(a, b, c, d, e, f);
    } else if constexpr (N == 7) {
        auto& [a, b, c, d, e, f, g] = r;
        return std::tie(a, b, c, d, e, f, g);
    } else {
        auto& [a, b, c, d, e, f, g, h] = r;
        return std::tie(a, b, c, d, e, f, g, h);
    }
}

template <class A, class B>
constexpr bool same_object(const A* a, const B* b) {
    if constexpr (std::is_same_v<A, B>) {
        return a == b;
    } else {
        return false;
    }
}

template <class Record, std::size_t... I>
consteval bool fills_members(std::index_sequence<I...>) {
    Unbuilt<Record> storage;
    Record& record = storage.record;
    const auto declared = members<sizeof...(I)>(record);
    return (same_object(&(record.*kField<Record, I>.member), &std::get<I>(declared)) && ...);
}

// Field i fills the record's i-th member: every member has its field, in declaration
// order, so a field's index is its place in the record.
template <class Record>
consteval bool follows_declaration_order() {
    return fills_members<Record>(std::make_index_sequence<kFieldCount<Record>>{});
}

template <class Record>
consteval bool names_unique() {
    const auto& names = kFieldNames<Record>;
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (std::size_t j = i + 1; j < names.size(); ++j) {
            if (names[i] == names[j]) return false;
        }
    }
    return true;
}

// "seq" and "type" are taken out of the frame before a message reads its fields.
template <class Record>
consteval bool no_envelope_key() {
    for (const std::string_view name : kFieldNames<Record>) {
        if (name == "seq" || name == "type") return false;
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
