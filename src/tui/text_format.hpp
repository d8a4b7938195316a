#pragma once

// Text helpers of the display: number formats, padding, trimming and upper-casing.

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/upper.hpp"  // to_upper_full, shared with the shell

namespace tarnwick {

// "{:.2}" when at least 1, otherwise "{:.4}".
[[nodiscard]] std::string price_text(double price);

// Pads with spaces to `width` characters (code points), right- or left-aligned; a longer
// text is kept whole.
[[nodiscard]] std::string pad_left(std::string_view text, std::size_t width);
[[nodiscard]] std::string pad_right(std::string_view text, std::size_t width);

// The pieces joined into one string, allocated once.
[[nodiscard]] std::string concat(std::initializer_list<std::string_view> pieces);

// Removes Unicode white space at both ends.
[[nodiscard]] std::string trim_unicode(std::string_view text);


}  // namespace tarnwick
