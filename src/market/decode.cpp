/*
 * Decodes one relay frame into an L2Envelope in two tries: the direct reader fills a default
 * envelope, and if it gives up the buffered path reads the frame again. On that path,
 * msgpack::read_frame keeps the frame's entries as Values under kKeepRules. read_l2_message then
 * finds the "type" tag and picks the record type, and read_record matches each other key to a
 * field and converts its value with the typed readers. Every failure there becomes an Error worded
 * with the found and expected type or value.
 */
#include "market/decode.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "market/decode_paths.hpp"
#include "market/envelope_keys.hpp"
#include "market/msgpack_describe.hpp"
#include "market/msgpack_frame.hpp"
#include "market/record_layout.hpp"

namespace tarnwick {

namespace {

using l2::kVariantNames;
using msgpack::Frame;
using msgpack::Kind;
using msgpack::Value;

// No entry index can equal this, so a MapView left at its default skips nothing.
constexpr std::size_t kNoSkip = std::numeric_limits<std::size_t>::max();

// The resulting error message reads "invalid type: X, expected Y". invalid_type describes the
// found Value itself, while invalid_value takes a description already written.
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
    // A bin value counts as text only when it is valid UTF-8. Otherwise it fails with "invalid
    // value: byte array, expected a string", and any other kind is a type error.
    if (v.kind == Kind::Text) return std::string(v.bytes());
    if (v.kind == Kind::Bytes) {
        if (utf8::is_valid(v.byte_span())) return std::string(v.bytes());
        return invalid_value("byte array", "a string");
    }
    return invalid_type(v, "a string");
}

Result<std::optional<std::string>> read_optional_text(const Value& v) {
    // Nil is the only way to leave the field empty; anything else must read as text.
    if (v.kind == Kind::Unit) return std::optional<std::string>{};
    auto text = read_text(v);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
}

template <class Int>
Result<Int> read_integer(const Value& v, std::string_view expected) {
    // Unsigned and signed values are range-checked separately. An unsigned 3000000000 for i32
    // fails with "invalid value: integer `3000000000`, expected i32", while a signed -1 passes.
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
    // Integers are widened, so one above 2^53 may be rounded; only non-numeric kinds fail.
    if (v.is_float()) return v.f;
    if (v.is_unsigned()) return static_cast<double>(v.u);
    if (v.is_signed()) return static_cast<double>(v.i);
    return invalid_type(v, "f64");
}

// ---- records ----

Result<std::vector<SnapshotEntry>> read_snapshot_entries(const Frame& frame, const Value& v);

template <class T>
Result<void> assign(T& target, Result<T> value) {
    // The target is written only on success, so a failed read leaves the member unchanged.
    if (!value) return std::unexpected(std::move(value.error()));
    target = std::move(*value);
    return {};
}

// A field's value, read by the type of the member it fills.
Result<void> read_into(const Frame&, std::string& out, const Value& v) {
    return assign(out, read_text(v));
}
Result<void> read_into(const Frame&, std::optional<std::string>& out, const Value& v) {
    return assign(out, read_optional_text(v));
}
Result<void> read_into(const Frame&, std::int32_t& out, const Value& v) {
    return assign(out, read_integer<std::int32_t>(v, "i32"));
}
Result<void> read_into(const Frame&, std::int64_t& out, const Value& v) {
    return assign(out, read_integer<std::int64_t>(v, "i64"));
}
Result<void> read_into(const Frame&, double& out, const Value& v) {
    return assign(out, read_f64(v));
}
Result<void> read_into(const Frame& frame, std::vector<SnapshotEntry>& out, const Value& v) {
    return assign(out, read_snapshot_entries(frame, v));
}

template <class Record>
Result<void> read_field(const Frame& frame, Record& record, std::size_t index, const Value& v) {
    // with_field turns the runtime index into the field's member pointer, and the member's
    // declared type picks the read_into overload.
    return l2::with_field<Record>(
        index, [&](const auto& field) { return read_into(frame, record.*field.member, v); });
}

// Which field a key names: a text or byte-string key by its exact bytes, an unsigned 8-bit
// or 64-bit key by its index; none for an unknown key.
template <class Record>
Result<std::optional<std::size_t>> field_of(const Value& key) {
    constexpr std::size_t count = l2::kFieldCount<Record>;
    // An unknown name or an out-of-range index is skipped, but a key of any other kind, such as a
    // signed or float key, fails the whole record.
    switch (key.kind) {
        case Kind::Text:
        case Kind::Bytes:
            if (const std::size_t i = l2::field_named<Record>(key.bytes()); i < count) return i;
            return std::nullopt;
        case Kind::U8:
        case Kind::U64:
            if (key.u < count) return static_cast<std::size_t>(key.u);
            return std::nullopt;
        default:
            return invalid_type(key, "field identifier");
    }
}

// Reads a record from a buffered map: unknown keys are skipped, a repeated field fails
// before its value is read, values are read in entry order, and the first required field
// left out is reported last.
template <class Record>
Result<Record> read_record(const Frame& frame, MapView map) {
    constexpr std::size_t count = l2::kFieldCount<Record>;
    Record record{};
    std::array<bool, count> seen{};
    // Items alternate key and value, so entry e is items[2e] and items[2e+1]. The skipped entry is
    // the tag, which is not a body field.
    const std::size_t entries = map.items.size() / 2;
    for (std::size_t e = 0; e < entries; ++e) {
        if (e == map.skip_entry) continue;
        const Value& key = map.items[2 * e];
        const Value& value = map.items[2 * e + 1];
        auto field = field_of<Record>(key);
        if (!field) return std::unexpected(std::move(field.error()));
        // An unknown key's value is never read, so its type goes unchecked.
        if (!*field) continue;
        const std::size_t index = **field;
        if (seen[index]) {
            return fail(fmt::format("duplicate field `{}`", l2::kFieldNames<Record>[index]));
        }
        seen[index] = true;
        if (auto ok = read_field(frame, record, index, value); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
    }
    // This check runs only after every present value has read, so a bad value is reported ahead of
    // a missing field.
    for (std::size_t i = 0; i < count; ++i) {
        if (l2::is_required<Record>(i) && !seen[i]) {
            return fail(fmt::format("missing field `{}`", l2::kFieldNames<Record>[i]));
        }
    }
    return record;
}

Result<SnapshotEntry> read_snapshot_entry(const Frame& frame, const Value& v) {
    if (v.kind == Kind::Map) return read_record<SnapshotEntry>(frame, MapView{frame.children(v)});
    if (v.kind != Kind::Seq) return invalid_type(v, "struct SnapshotEntry");
    // The sequence form holds the fields in declaration order; the optional ones at its end
    // may be left off.
    const auto elements = frame.children(v);
    SnapshotEntry entry;
    // Elements are read before the length is judged, so a short row holding a bad value reports
    // the value error. Fields past the given elements stay as constructed.
    const std::size_t read = std::min<std::size_t>(v.size, l2::kRowLength);
    for (std::size_t i = 0; i < read; ++i) {
        if (auto ok = read_field(frame, entry, i, elements[i]); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
    }
    // `size` is the full count: the frame keeps no more elements than a row has fields.
    if (v.size < l2::kShortestRow) {
        // The two errors are worded differently: too few elements names the struct, and too many
        // names the sequence.
        return fail(fmt::format("invalid length {}, expected struct SnapshotEntry with {} elements",
                                v.size, l2::kRowLength));
    }
    if (v.size > l2::kRowLength) {
        return fail(fmt::format("invalid length {}, expected {} elements in sequence", v.size,
                                l2::kRowLength));
    }
    return entry;
}

Result<std::vector<SnapshotEntry>> read_snapshot_entries(const Frame& frame, const Value& v) {
    // A map here is a type error, and the first bad row fails the whole list.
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

// ---- the tag ----

Result<std::size_t> read_tag(const Value& v) {
    const auto by_name = [](std::string_view name) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < kVariantNames.size(); ++i) {
            if (kVariantNames[i] == name) return i;
        }
        return std::nullopt;
    };
    const auto unknown = [](std::string_view name) {
        // For two variants a and b, this builds "unknown variant `x`, expected one of `a`, `b`".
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
            // A bin tag is converted lossily so the error message stays valid text.
            return unknown(utf8::lossy(v.byte_span()));
        case Kind::U8:
        case Kind::U64:
            if (v.u < kVariantNames.size()) return static_cast<std::size_t>(v.u);
            return invalid_value(fmt::format("integer `{}`", v.u),
                                 fmt::format("variant index 0 <= i < {}", l2::kVariantCount));
        default:
            return invalid_type(v, "variant identifier");
    }
}

Result<L2Message> read_l2_message(const Frame& frame) {
    const std::span<const Value> items = frame.entries;
    std::optional<std::size_t> variant;
    std::size_t tag_entry = kNoSkip;
    // Every entry is scanned, so a second "type" anywhere fails as a duplicate, and a bad tag
    // value fails at once.
    for (std::size_t e = 0; e < items.size() / 2; ++e) {
        const Value& key = items[2 * e];
        const bool is_tag =
            (key.kind == Kind::Text || key.kind == Kind::Bytes) && key.bytes() == l2::kTypeKey;
        if (!is_tag) continue;
        if (variant) return fail("duplicate field `type`");
        auto tag = read_tag(items[2 * e + 1]);
        if (!tag) return std::unexpected(std::move(tag.error()));
        variant = *tag;
        tag_entry = e;
    }
    if (!variant) return fail("missing field `type`");
    // The body is the whole map minus the tag entry, read as the record type that with_variant
    // hands the lambda. The message is built holding exactly that type.
    const MapView body{items, tag_entry};
    return l2::with_variant(*variant, [&](auto type) -> Result<L2Message> {
        using Record = typename decltype(type)::type;
        auto record = read_record<Record>(frame, body);
        if (!record) return std::unexpected(std::move(record.error()));
        return L2Message(std::in_place_type<Record>, std::move(*record));
    });
}

// What the message readers look at, all that the first stage keeps: the tag and every
// message's fields, and of a list's elements what a row reads.
bool element_reads(const Frame& frame, const Value& element) {
    // This runs the full row reader, so an element counts as readable exactly when
    // read_snapshot_entry accepts it.
    return read_snapshot_entry(frame, element).has_value();
}
bool entry_key(std::string_view key) {
    if (key == l2::kTypeKey) return true;
    for (const std::string_view name : l2::kMessageFieldKeys) {
        if (name == key) return true;
    }
    return false;
}
bool row_key(std::string_view key) {
    // A key counts for a row only if it names one of its first kRowLength fields.
    return l2::field_named<SnapshotEntry>(key) < l2::kRowLength;
}
// read_buffered passes these rules to msgpack::read_frame. They must agree with the readers above,
// because the second stage sees only what the first stage keeps.
constexpr msgpack::KeepRules kKeepRules{entry_key, l2::kMostMessageFields, l2::kRowLength, row_key,
                                        element_reads};

}  // namespace

namespace l2 {

Result<L2Envelope> read_buffered(std::span<const std::uint8_t> frame, std::size_t depth_limit) {
    // read_frame buffers the map and supplies seq, then read_l2_message builds the message; an
    // error from either stage is returned unchanged.
    auto buffered = msgpack::read_frame(frame, depth_limit, kKeepRules);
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
    // The direct reader may have partly filled the envelope before giving up. Assigning the
    // buffered result replaces it entirely, and the buffered reader starts again from the first
    // byte.
    if (!l2::read_direct(frame, depth_limit, *result))
        result = l2::read_buffered(frame, depth_limit);
    return result;
}

}  // namespace tarnwick
