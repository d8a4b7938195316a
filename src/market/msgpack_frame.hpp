#pragma once

// The first stage of frame decoding: one MessagePack map read into buffered values that keep
// the kind their encoding gave them (uint 16 stays unsigned 16-bit, str stays apart from
// bin), with "seq" taken out. Texts and byte strings point into the frame; nothing is copied.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tarnwick::msgpack {

enum class Kind : std::uint8_t {
    U8,
    U16,
    U32,
    U64,
    I8,
    I16,
    I32,
    I64,
    F32,
    F64,
    Unit,
    Bool,
    Text,   // a str whose bytes are valid UTF-8
    Bytes,  // a bin, or a str whose bytes are not valid UTF-8
    Seq,
    Map,
    Ext,
};

struct Value {
    Kind kind = Kind::Unit;
    bool boolean = false;
    bool from_str = false;  // a Bytes value that was sent as str
    std::int8_t ext_type = 0;
    // Seq, Map: how many of the children are kept in the arena (see read_frame).
    std::uint32_t kept = 0;
    union {
        std::uint64_t u = 0;  // U8..U64
        std::int64_t i;       // I8..I64
        double f;             // F32 (widened) and F64
    };
    union {
        const std::uint8_t* data = nullptr;  // Text, Bytes, Ext payload
        std::size_t first;                   // Seq, Map: index of the first child in the arena
    };
    // Text/Bytes/Ext: byte length. Seq: elements. Map: keys and values, alternating.
    std::size_t size = 0;

    [[nodiscard]] bool is_unsigned() const { return kind <= Kind::U64; }
    [[nodiscard]] bool is_signed() const { return kind >= Kind::I8 && kind <= Kind::I64; }
    [[nodiscard]] bool is_float() const { return kind == Kind::F32 || kind == Kind::F64; }
    [[nodiscard]] std::string_view bytes() const {
        return {reinterpret_cast<const char*>(data), size};
    }
    [[nodiscard]] std::span<const std::uint8_t> byte_span() const { return {data, size}; }
};

struct Frame {
    std::uint64_t seq = 0;
    // The map's other keys and values, alternating, in frame order: those a message reader
    // can reach (entries every reader skips, and repeats behind one that fails, are left out).
    std::vector<Value> entries;
    std::vector<Value> arena;  // the children of every buffered Seq and Map

    [[nodiscard]] std::span<const Value> children(const Value& container) const {
        return {arena.data() + container.first, container.kept};
    }
};

// Whether one element of a list of rows reads as a row; the first that does not ends the
// list.
using ElementCheck = bool (*)(const Frame& frame, const Value& element);

// What the message readers can look at, which is all that read_frame keeps.
struct KeepRules {
    // Whether some reader reads the value under this text or byte-string key of the map.
    bool (*entry_key)(std::string_view key) = nullptr;
    // Unsigned 8/64-bit keys of the map below this name a field of some reader.
    std::uint64_t entry_indexes = 0;
    // A row of a list: how many fields it has (a row in sequence form holds their values
    // in order), and whether a text or byte-string key names one of them (in map form).
    std::uint32_t row_fields = 0;
    bool (*row_key)(std::string_view key) = nullptr;
    // Without it, an element reads as a row when it is a map or a sequence.
    ElementCheck element_reads = nullptr;
};

// Reads the frame's map; fails on malformed bytes, the depth limit, a container key, a
// repeated, missing or malformed "seq".
//
// Only the children that a message reader can look at are kept: the elements of a list
// under a key that `rules` says some reader reads, up to and including the first that
// `rules.element_reads` refuses; of each such element, as many elements of a sequence as a
// row has fields, or the entries of a map whose keys can name a row field, up to the first
// key of a kind no row accepts or the first field key beyond a row's count (one of them
// repeats). Nothing deeper is kept. `size` still gives every container's full count; every
// value is still read and checked, with the same faults in the same order.
[[nodiscard]] Result<Frame> read_frame(std::span<const std::uint8_t> bytes, std::size_t depth_limit,
                                       const KeepRules& rules);

}  // namespace tarnwick::msgpack
