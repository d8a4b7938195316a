/*
 * Encodes a market message as one MessagePack map. write_frame takes the record the variant holds
 * and writes a map header whose count written_fields works out in advance. It then writes "seq",
 * "type" and each written field in the order of l2::Layout<Record>::fields. write_value chooses an
 * encoding from the member's type at compile time and recurses through write_row into snapshot
 * rows. FrameStyle sets a minimum integer width per key and chooses map or sequence rows, and the
 * header count stays right because counting and writing use the same written() test.
 */
#include "simkit/frame_encoder.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>

#include "market/record_layout.hpp"
#include "simkit/relay_words.hpp"

namespace tarnwick::simkit {

namespace {

// This false value depends on T, so the static_assert in write_value fails only when a branch for
// an unhandled type is actually instantiated.
template <class T>
inline constexpr bool kUnsupported = false;

// Linear search where the first entry with a matching key wins; a key not listed gets Shortest.
IntWidth width_of(const FrameStyle& style, std::string_view key) {
    for (const auto& [named, width] : style.widths)
        if (named == key) return width;
    return IntWidth::Shortest;
}

// Shortest leaves the choice to the writer, so 5 becomes a fixint. Any other width is a floor: 5
// at Bits16 is uint 16 (cd 00 05), 70000 at Bits16 rises to uint 32, and anything above 32 bits is
// uint 64 whatever the width. No width here ever gives uint 8.
void write_uint(MsgpackWriter& w, std::uint64_t v, IntWidth at_least) {
    if (at_least == IntWidth::Shortest) {
        w.uint(v);
    } else if (v > 0xffffffffULL) {
        w.u64(v);
    } else if (v > 0xffff || at_least == IntWidth::Bits32) {
        w.u32(static_cast<std::uint32_t>(v));
    } else {
        w.u16(static_cast<std::uint16_t>(v));
    }
}

// A non-negative signed value takes the unsigned path, so 5 stored as int64 is written with a uint
// marker. Negative values at Bits16: -5 becomes int 16, and -40000 becomes int 32 because it is
// below INT16_MIN.
void write_int(MsgpackWriter& w, std::int64_t v, IntWidth at_least) {
    if (v >= 0) {
        write_uint(w, static_cast<std::uint64_t>(v), at_least);
    } else if (at_least == IntWidth::Shortest) {
        w.sint(v);
    } else if (v < INT32_MIN) {
        w.i64(v);
    } else if (v < INT16_MIN || at_least == IntWidth::Bits32) {
        w.i32(static_cast<std::int32_t>(v));
    } else {
        w.i16(static_cast<std::int16_t>(v));
    }
}

template <class Record, class F>
void for_each_field(F&& f) {
    // std::apply unpacks the layout tuple, and the comma fold calls f once per field descriptor in
    // table order.
    std::apply([&](const auto&... field) { (f(field), ...); }, l2::Layout<Record>::fields);
}

template <class Record, class Field>
bool written(const Record& record, const Field& field) {
    using T = std::remove_cvref_t<decltype(record.*field.member)>;
    // A required field is always written. Any other field is written only when it differs from a
    // value-initialised T (0, empty string, nullopt, empty vector), so a field at its default is
    // left out and reads back as that default.
    return field.required || !(record.*field.member == T{});
}

// Gives the map header's count and must agree with write_fields, which is why both use written().
template <class Record>
std::size_t written_fields(const Record& record) {
    std::size_t n = 0;
    for_each_field<Record>([&](const auto& field) { n += written(record, field) ? 1 : 0; });
    return n;
}

// Declared ahead because write_value and write_row call each other for snapshot arrays.
template <class Record>
void write_fields(MsgpackWriter& w, const Record& record, const FrameStyle& style);

void write_row(MsgpackWriter& w, const SnapshotEntry& row, const FrameStyle& style);

// `key` is used only to look up the width for integers. An empty optional string becomes nil,
// which keeps its place in a sequence row.
template <class T>
void write_value(MsgpackWriter& w, const T& value, std::string_view key, const FrameStyle& style) {
    if constexpr (std::is_same_v<T, std::string>) {
        w.str(value);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        if (value) {
            w.str(*value);
        } else {
            w.nil();
        }
    } else if constexpr (std::is_same_v<T, double>) {
        w.f64(value);
    } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
        write_int(w, value, width_of(style, key));
    } else if constexpr (std::is_same_v<T, std::vector<SnapshotEntry>>) {
        w.array(value.size());
        for (const auto& row : value) write_row(w, row, style);
    } else {
        static_assert(kUnsupported<T>, "a field type the frame encoder does not write");
    }
}

template <class Record>
void write_fields(MsgpackWriter& w, const Record& record, const FrameStyle& style) {
    for_each_field<Record>([&](const auto& field) {
        if (!written(record, field)) return;
        w.str(field.name);
        write_value(w, record.*field.member, field.name, style);
    });
}

// A sequence row holds every field: a value can only be left out at the end.
void write_row(MsgpackWriter& w, const SnapshotEntry& row, const FrameStyle& style) {
    // In sequence form every field is written, including defaults, one array element per table
    // field. The header uses l2::kRowLength, so that constant must equal the number of fields in
    // the SnapshotEntry table. Map form counts and writes only the written fields.
    if (style.rows == RowForm::Sequence) {
        w.array(l2::kRowLength);
        for_each_field<SnapshotEntry>(
            [&](const auto& field) { write_value(w, row.*field.member, field.name, style); });
    } else {
        w.map(written_fields(row));
        write_fields(w, row, style);
    }
}

}  // namespace

void write_frame(MsgpackWriter& w, std::uint64_t seq, const L2Message& message,
                 const FrameStyle& style, std::size_t extra_entries) {
    std::visit(
        [&]<class Record>(const Record& record) {
            // The 2 covers "seq" and "type". For example, three written fields plus extra_entries
            // 1 gives a count of 6, which is a fixmap, 0x86.
            w.map(2 + written_fields(record) + extra_entries);
            w.str(kSeqKey);
            write_uint(w, seq, width_of(style, kSeqKey));
            w.str(kTypeKey);
            w.str(kMessageTag<Record>);
            write_fields(w, record, style);
        },
        message);
}

// Uses a fresh writer with no extra entries, and take() hands over its bytes.
std::vector<std::uint8_t> encode_frame(std::uint64_t seq, const L2Message& message,
                                       const FrameStyle& style) {
    MsgpackWriter w;
    write_frame(w, seq, message, style);
    return w.take();
}

std::vector<std::uint8_t> length_prefixed(const std::vector<std::uint8_t>& frame) {
    const auto n = static_cast<std::uint32_t>(frame.size());
    // Sized once and filled in place: GCC 12's optimiser takes a 4-byte vector grown by
    // the frame for a copy past its end (-Warray-bounds).
    std::vector<std::uint8_t> wire(4 + frame.size());
    // For a 300-byte frame these four bytes are 00 00 01 2c.
    wire[0] = static_cast<std::uint8_t>(n >> 24);
    wire[1] = static_cast<std::uint8_t>(n >> 16);
    wire[2] = static_cast<std::uint8_t>(n >> 8);
    wire[3] = static_cast<std::uint8_t>(n);
    std::copy(frame.begin(), frame.end(), wire.begin() + 4);
    return wire;
}

}  // namespace tarnwick::simkit
