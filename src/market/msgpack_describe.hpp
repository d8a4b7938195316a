#pragma once

// How decode errors word what they found.

#include <cstdint>
#include <string>

#include "market/msgpack_frame.hpp"

namespace tarnwick::msgpack {

// What a value is, as an unexpected value is described in errors: "integer `5`",
// "string \"x\"", "byte array", ...
[[nodiscard]] std::string describe(const Value& value);

// A float as errors show it: shortest round-trip digits, no exponent, ".0" when there is no
// point; inf, -inf, NaN.
[[nodiscard]] std::string format_float(double value);

// The name of a marker in "wrong msgpack marker {}"; only the encodings that can be refused
// by marker reach this.
[[nodiscard]] std::string marker_name(std::uint8_t marker);

}  // namespace tarnwick::msgpack
