#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

// Each character replaced by its full Unicode upper-case mapping (one character may become
// several, "ß" becomes "SS"); nothing trimmed. Bytes that are not valid UTF-8 are kept as
// they are.
[[nodiscard]] std::string to_upper_full(std::string_view text);

}  // namespace tarnwick
