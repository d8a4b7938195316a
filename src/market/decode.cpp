#include "market/decode.hpp"

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "market/decode_paths.hpp"
#include "market/l2_fields.hpp"
#include "market/msgpack_frame.hpp"
#include "market/utf8.hpp"

namespace tarnwick {

namespace {

using l2::FieldSpec;
using l2::kContractInfoFields;
using l2::kDepthFields;
using l2::kDepthStatusFields;
using l2::kLuldFields;
using l2::kRtVolumeFields;
using l2::kSnapshotEntryFields;
using l2::kSnapshotFields;
using l2::kTradeFields;
using l2::kVariantNames;
using msgpack::Frame;
using msgpack::Kind;
using msgpack::Value;

constexpr std::size_t kNoSkip = std::numeric_limits<std::size_t>::max();

std::unexpected<Error> invalid_type(const Value& found, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", msgpack::describe(found), expected));
}
std::unexpected<Error> invalid_value(std::string_view found, std::string_view expected) {
    return fail(fmt::format("invalid value: {}, expected {}", found, expected));
}

// A map's keys and values, alternating, with one entry (the tag) optionally left out.
struct MapView {
    std::span<const Value> items;
    std::size_t skip_entry = kNoSkip;
};

// ---- field values ----

Result<std::string> read_text(const Value& v) {
    if (v.kind == Kind::Text) return std::string(v.bytes());
    if (v.kind == Kind::Bytes) {
        if (!utf8::validate(v.byte_span())) return std::string(v.bytes());
        return invalid_value("byte array", "a string");
    }
    return invalid_type(v, "a string");
}

Result<std::optional<std::string>> read_optional_text(const Value& v) {
    if (v.kind == Kind::Unit) return std::optional<std::string>{};
    auto text = read_text(v);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
}

template <class Int>
Result<Int> read_integer(const Value& v, std::string_view expected) {
    if (v.is_unsigned()) {
        if (v.u <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
            return static_cast<Int>(v.u);
        }
        return invalid_value(fmt::format("integer `{}`", v.u), expected);
    }
    if (v.is_signed()) {
        if (v.i >= std::numeric_limits<Int>::min() && v.i <= std::numeric_limits<Int>::max()) {
            return static_cast<Int>(v.i);
        }
        return invalid_value(fmt::format("integer `{}`", v.i), expected);
    }
    return invalid_type(v, expected);
}

Result<double> read_f64(const Value& v) {
    if (v.is_float()) return v.f;
    if (v.is_unsigned()) return static_cast<double>(v.u);
    if (v.is_signed()) return static_cast<double>(v.i);
    return invalid_type(v, "f64");
}

// ---- records ----

// Which field a key names: a text or byte-string key by its exact bytes, an unsigned 8-bit
// or 64-bit key by its index; none for an unknown key.
template <std::size_t N>
Result<std::optional<std::size_t>> field_of(const Value& key,
                                            const std::array<FieldSpec, N>& fields) {
    switch (key.kind) {
        case Kind::Text:
        case Kind::Bytes:
            for (std::size_t i = 0; i < N; ++i) {
                if (key.bytes() == fields[i].name) return i;
            }
            return std::nullopt;
        case Kind::U8:
        case Kind::U64:
            if (key.u < N) return static_cast<std::size_t>(key.u);
            return std::nullopt;
        default:
            return invalid_type(key, "field identifier");
    }
}

// Reads a record from a buffered map: unknown keys are skipped, a repeated field fails
// before its value is read, values are read in entry order, and the first required field
// left out is reported last.
template <class Record, std::size_t N, class SetField>
Result<Record> read_record(const Frame& frame, MapView map, const std::array<FieldSpec, N>& fields,
                           SetField set_field) {
    Record record{};
    std::array<bool, N> seen{};
    const std::size_t entries = map.items.size() / 2;
    for (std::size_t e = 0; e < entries; ++e) {
        if (e == map.skip_entry) continue;
        const Value& key = map.items[2 * e];
        const Value& value = map.items[2 * e + 1];
        auto field = field_of(key, fields);
        if (!field) return std::unexpected(std::move(field.error()));
        if (!*field) continue;
        const std::size_t index = **field;
        if (seen[index]) return fail(fmt::format("duplicate field `{}`", fields[index].name));
        seen[index] = true;
        if (auto ok = set_field(frame, record, index, value); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].required && !seen[i]) {
            return fail(fmt::format("missing field `{}`", fields[i].name));
        }
    }
    return record;
}

template <class T>
Result<void> assign(T& target, Result<T> value) {
    if (!value) return std::unexpected(std::move(value.error()));
    target = std::move(*value);
    return {};
}

Result<void> set_snapshot_entry_field(const Frame&, SnapshotEntry& r, std::size_t i,
                                      const Value& v) {
    switch (i) {
        case 0:
            return assign(r.position, read_integer<std::int32_t>(v, "i32"));
        case 1:
            return assign(r.side, read_text(v));
        case 2:
            return assign(r.price, read_f64(v));
        case 3:
            return assign(r.size, read_integer<std::int64_t>(v, "i64"));
        default:
            return assign(r.exchange, read_text(v));
    }
}

Result<SnapshotEntry> read_snapshot_entry(const Frame& frame, const Value& v) {
    if (v.kind == Kind::Map) {
        return read_record<SnapshotEntry>(frame, MapView{frame.children(v)}, kSnapshotEntryFields,
                                          set_snapshot_entry_field);
    }
    if (v.kind != Kind::Seq) return invalid_type(v, "struct SnapshotEntry");
    // The sequence form holds the fields in declaration order; `exchange` may be left off.
    const auto elements = frame.children(v);
    SnapshotEntry entry;
    const std::size_t read = std::min<std::size_t>(v.size, kSnapshotEntryFields.size());
    for (std::size_t i = 0; i < read; ++i) {
        if (auto ok = set_snapshot_entry_field(frame, entry, i, elements[i]); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
    }
    // `size` is the full count: the frame keeps no more than the first five elements.
    if (v.size < 4) {
        return fail(fmt::format("invalid length {}, expected struct SnapshotEntry with 5 elements",
                                v.size));
    }
    if (v.size > 5) {
        return fail(fmt::format("invalid length {}, expected 5 elements in sequence", v.size));
    }
    return entry;
}

Result<std::vector<SnapshotEntry>> read_snapshot_entries(const Frame& frame, const Value& v) {
    if (v.kind != Kind::Seq) return invalid_type(v, "a sequence");
    const auto elements = frame.children(v);
    std::vector<SnapshotEntry> entries;
    entries.reserve(elements.size());  // the elements are all present, not merely claimed
    for (const Value& element : elements) {
        auto entry = read_snapshot_entry(frame, element);
        if (!entry) return std::unexpected(std::move(entry.error()));
        entries.push_back(std::move(*entry));
    }
    return entries;
}

// ---- message bodies: each record's field readers, by field index ----

Result<void> set_field(const Frame&, Depth& r, std::size_t i, const Value& v) {
    switch (i) {
        case 0:
            return assign(r.symbol, read_text(v));
        case 1:
            return assign(r.position, read_integer<std::int32_t>(v, "i32"));
        case 2:
            return assign(r.operation, read_integer<std::int32_t>(v, "i32"));
        case 3:
            return assign(r.side, read_text(v));
        case 4:
            return assign(r.price, read_f64(v));
        case 5:
            return assign(r.size, read_integer<std::int64_t>(v, "i64"));
        default:
            return assign(r.exchange, read_text(v));
    }
}

Result<void> set_field(const Frame&, Trade& r, std::size_t i, const Value& v) {
    switch (i) {
        case 0:
            return assign(r.symbol, read_text(v));
        case 1:
            return assign(r.time, read_text(v));
        case 2:
            return assign(r.price, read_f64(v));
        case 3:
            return assign(r.size, read_integer<std::int64_t>(v, "i64"));
        default:
            return assign(r.exchange, read_text(v));
    }
}

Result<void> set_field(const Frame&, RtVolume& r, std::size_t i, const Value& v) {
    switch (i) {
        case 0:
            return assign(r.symbol, read_text(v));
        case 1:
            return assign(r.total_volume, read_f64(v));
        default:
            return assign(r.vwap, read_f64(v));
    }
}

Result<void> set_field(const Frame&, ContractInfo& r, std::size_t i, const Value& v) {
    switch (i) {
        case 0:
            return assign(r.symbol, read_text(v));
        case 1:
            return assign(r.long_name, read_text(v));
        case 2:
            return assign(r.industry, read_text(v));
        default:
            return assign(r.category, read_text(v));
    }
}

Result<void> set_field(const Frame& f, Snapshot& r, std::size_t i, const Value& v) {
    switch (i) {
        case 0:
            return assign(r.symbol, read_text(v));
        case 1:
            return assign(r.bids, read_snapshot_entries(f, v));
        default:
            return assign(r.asks, read_snapshot_entries(f, v));
    }
}

Result<void> set_field(const Frame&, DepthStatus& r, std::size_t i, const Value& v) {
    if (i == 0) return assign(r.symbol, read_text(v));
    return assign(r.message, read_text(v));
}

Result<void> set_field(const Frame&, Luld& r, std::size_t i, const Value& v) {
    switch (i) {
        case 0:
            return assign(r.symbol, read_text(v));
        case 1:
            return assign(r.limit_up, read_f64(v));
        case 2:
            return assign(r.limit_down, read_f64(v));
        default:
            return assign(r.indicator, read_optional_text(v));
    }
}

template <class Record, std::size_t N>
Result<L2Message> read_message(const Frame& frame, MapView body,
                               const std::array<FieldSpec, N>& fields) {
    const auto set = [](const Frame& f, Record& r, std::size_t i, const Value& v) {
        return set_field(f, r, i, v);
    };
    auto record = read_record<Record>(frame, body, fields, set);
    if (!record) return std::unexpected(std::move(record.error()));
    return L2Message(std::in_place_type<Record>, std::move(*record));
}

// ---- the tag ----

Result<std::size_t> read_tag(const Value& v) {
    const auto by_name = [](std::string_view name) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < kVariantNames.size(); ++i) {
            if (kVariantNames[i] == name) return i;
        }
        return std::nullopt;
    };
    const auto unknown = [](std::string_view name) {
        std::string expected = "one of ";
        for (std::size_t i = 0; i < kVariantNames.size(); ++i) {
            if (i > 0) expected += ", ";
            expected += fmt::format("`{}`", kVariantNames[i]);
        }
        return fail(fmt::format("unknown variant `{}`, expected {}", name, expected));
    };
    switch (v.kind) {
        case Kind::Text:
            if (auto i = by_name(v.bytes())) return *i;
            return unknown(v.bytes());
        case Kind::Bytes:
            if (auto i = by_name(v.bytes())) return *i;
            return unknown(utf8::lossy(v.byte_span()));
        case Kind::U8:
        case Kind::U64:
            if (v.u < kVariantNames.size()) return static_cast<std::size_t>(v.u);
            return invalid_value(fmt::format("integer `{}`", v.u), "variant index 0 <= i < 7");
        default:
            return invalid_type(v, "variant identifier");
    }
}

Result<L2Message> read_l2_message(const Frame& frame) {
    const std::span<const Value> items = frame.entries;
    std::optional<std::size_t> variant;
    std::size_t tag_entry = kNoSkip;
    for (std::size_t e = 0; e < items.size() / 2; ++e) {
        const Value& key = items[2 * e];
        const bool is_tag =
            (key.kind == Kind::Text || key.kind == Kind::Bytes) && key.bytes() == "type";
        if (!is_tag) continue;
        if (variant) return fail("duplicate field `type`");
        auto tag = read_tag(items[2 * e + 1]);
        if (!tag) return std::unexpected(std::move(tag.error()));
        variant = *tag;
        tag_entry = e;
    }
    if (!variant) return fail("missing field `type`");
    const MapView body{items, tag_entry};
    switch (*variant) {
        case 0:
            return read_message<Depth>(frame, body, kDepthFields);
        case 1:
            return read_message<Trade>(frame, body, kTradeFields);
        case 2:
            return read_message<RtVolume>(frame, body, kRtVolumeFields);
        case 3:
            return read_message<ContractInfo>(frame, body, kContractInfoFields);
        case 4:
            return read_message<Snapshot>(frame, body, kSnapshotFields);
        case 5:
            return read_message<DepthStatus>(frame, body, kDepthStatusFields);
        default:
            return read_message<Luld>(frame, body, kLuldFields);
    }
}

}  // namespace

namespace l2 {

Result<L2Envelope> read_buffered(std::span<const std::uint8_t> frame, std::size_t depth_limit) {
    // A list's elements are kept only up to the first that fails as a row, which is where
    // reading the list stops.
    const auto element_reads = [](const Frame& f, const Value& element) {
        return read_snapshot_entry(f, element).has_value();
    };
    auto buffered = msgpack::read_frame(frame, depth_limit, element_reads);
    if (!buffered) return std::unexpected(std::move(buffered.error()));
    auto message = read_l2_message(*buffered);
    if (!message) return std::unexpected(std::move(message.error()));
    return L2Envelope{buffered->seq, std::move(*message)};
}

}  // namespace l2

Result<L2Envelope> decode_l2_envelope(std::span<const std::uint8_t> frame,
                                      std::size_t depth_limit) {
    // One named result, returned on every path, so that it is built in the caller's place.
    Result<L2Envelope> result;  // a default envelope for the direct reader to fill
    if (!l2::read_direct(frame, depth_limit, *result))
        result = l2::read_buffered(frame, depth_limit);
    return result;
}

}  // namespace tarnwick
