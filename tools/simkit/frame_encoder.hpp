#pragma once

// Relay frames as the relay writes them: one MessagePack map of "seq", "type" and the
// message's fields, walked from the records' layout tables, so that a field added to a
// table reaches every frame made here. For the simulated relay, the fake peers and the
// benchmarks; the decoder's own tests and goldens spell their frames out without it.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "market/messages.hpp"
#include "simkit/msgpack_writer.hpp"

namespace tarnwick::simkit {

// The narrowest encoding an integer may take; a value that needs more takes more.
enum class IntWidth : std::uint8_t { Shortest, Bits16, Bits32 };

struct KeyWidth {
    std::string_view key;  // "seq" or a field's key, in any record
    IntWidth width;
};

// Snapshot rows as maps keyed by field, or as sequences in declaration order.
enum class RowForm : std::uint8_t { Map, Sequence };

// The relay's own choices by default: every value in its shortest form, rows as maps.
struct FrameStyle {
    RowForm rows = RowForm::Map;
    std::vector<KeyWidth> widths;
};

// Writes the frame's map: "seq", "type", then the fields in table order, each required one
// and each optional one that does not hold its default (an absent field reads back as
// that default). Its header counts `extra_entries` more, for the caller to write after.
void write_frame(MsgpackWriter& w, std::uint64_t seq, const L2Message& message,
                 const FrameStyle& style = {}, std::size_t extra_entries = 0);

std::vector<std::uint8_t> encode_frame(std::uint64_t seq, const L2Message& message,
                                       const FrameStyle& style = {});

// A frame as a unidirectional QUIC stream carries it: its length in four bytes, big-endian,
// then the frame.
std::vector<std::uint8_t> length_prefixed(const std::vector<std::uint8_t>& frame);

}  // namespace tarnwick::simkit
