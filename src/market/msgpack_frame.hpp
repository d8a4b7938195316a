#pragma once

// The first stage of frame decoding: one MessagePack map read into buffered values that keep
// the kind their encoding gave them (uint 16 stays unsigned 16-bit, str stays apart from
// bin), with "seq" taken out. Texts and byte strings point into the frame; nothing is copied.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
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

// What a value is, as an unexpected value is described in errors: "integer `5`",
// "string \"x\"", "byte array", ...
[[nodiscard]] std::string describe(const Value& value);

// A float as errors show it: shortest round-trip digits, no exponent, ".0" when there is no
// point; inf, -inf, NaN.
[[nodiscard]] std::string format_float(double value);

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

// Whether one element of a list of snapshot rows reads as a row; the first that does not
// ends the list.
using ElementCheck = bool (*)(const Frame& frame, const Value& element);

// Reads the frame's map; fails on malformed bytes, the depth limit, a container key, a
// repeated, missing or malformed "seq".
//
// Only the children that a message reader can look at are kept: the elements of a list
// under a key some message reads, up to and including the first that `element_reads`
// refuses (without it, the first that is not a map or a sequence); of each such element,
// the first five elements of a sequence, or the entries of a map whose keys can name a row
// field, up to the first key of a kind no row accepts or the sixth field key (one of them
// repeats). Nothing deeper is kept. `size` still gives every container's full count; every
// value is still read and checked, with the same faults in the same order.
[[nodiscard]] Result<Frame> read_frame(std::span<const std::uint8_t> bytes, std::size_t depth_limit,
                                       ElementCheck element_reads = nullptr);

}  // namespace tarnwick::msgpack
