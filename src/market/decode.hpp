#pragma once

// Decoding one relay frame: a MessagePack map holding "seq" and, flattened into the same
// map, one market-data message tagged by "type".

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "market/messages.hpp"

namespace tarnwick {

// The nesting allowance the relay clients use: 1023 containers may be open at once.
inline constexpr std::size_t kL2DepthLimit = 1024;

// Reads exactly one MessagePack value from the start of `frame`; bytes after it are never
// looked at. On failure the error's message() is the decode error's display text. Pure: no
// state survives the call, and the envelope owns all its data.
[[nodiscard]] Result<L2Envelope> decode_l2_envelope(std::span<const std::uint8_t> frame,
                                                    std::size_t depth_limit = kL2DepthLimit);

}  // namespace tarnwick
