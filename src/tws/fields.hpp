#pragma once

// Lenient readers of the gateway's decimal-text fields. None of them throws; a field
// that does not read gives nothing, and the message holding it is dropped.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwick::tws {

// A whole integer; a decimal text with a zero fraction ("3.0") reads too.
[[nodiscard]] std::optional<std::int64_t> read_int(std::string_view text);
// As read_int, limited to the 32-bit range.
[[nodiscard]] std::optional<std::int32_t> read_int32(std::string_view text);
// A floating-point number: decimal or exponent form, an optional sign, and the words
// for infinity and not-a-number in any letter case. The empty text reads as 0.
[[nodiscard]] std::optional<double> read_double(std::string_view text);
// A size. The empty text and the gateway's unset markers (2147483647,
// 9223372036854775807, 1.7976931348623157E308) read as NaN.
[[nodiscard]] std::optional<double> read_size(std::string_view text);
// "0"/"1"; any other integer counts as true, an empty field as false.
[[nodiscard]] std::optional<bool> read_bool(std::string_view text);

// Strict number syntax: an optional sign, digits with an optional decimal point (not
// both sides empty), an optional exponent; or inf, infinity, nan in any letter case.
// Nothing else, no spaces.
[[nodiscard]] std::optional<double> parse_strict_double(std::string_view text);

}  // namespace tarnwick::tws
