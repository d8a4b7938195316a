#pragma once

// The two readers behind decode_l2_envelope. The direct reader goes from the bytes to the
// record in one walk and gives up on anything unusual; the buffered reader then reads the
// frame again and words the error. Both are exposed so that they can be checked against
// each other.

#include <cstddef>
#include <span>

#include "core/error.hpp"
#include "market/messages.hpp"

namespace tarnwick::l2 {

// Fills `out` and returns true, or returns false (leaving `out` half filled) when the
// frame is malformed, fails to decode, or nests past what it steps over; it never
// disagrees with read_buffered on a frame that it accepts.
[[nodiscard]] bool read_direct(std::span<const std::uint8_t> frame, std::size_t depth_limit,
                               L2Envelope& out);

// Reads the whole frame into buffered values first; every error text comes from here.
[[nodiscard]] Result<L2Envelope> read_buffered(std::span<const std::uint8_t> frame,
                                               std::size_t depth_limit);

}  // namespace tarnwick::l2
