#pragma once

// The keys of a relay frame's map that belong to the envelope, not to a record's fields:
// the frame's sequence number and the tag that names its message.

namespace tarnwick::l2 {

// Plain character arrays: a comparison with one compiles as one with a literal does (a
// string_view constant changed GCC's inlining in the decoders).
inline constexpr char kSeqKey[] = "seq";
inline constexpr char kTypeKey[] = "type";

}  // namespace tarnwick::l2
