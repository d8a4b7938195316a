#pragma once

// URLs as they may appear in log lines: never with the API key.

#include <string>
#include <string_view>

namespace tarnwick {

// The URL without any query parameter named "api_key" (name, value and its separator);
// the other parameters keep their text and order, and the "?" goes when none remain.
// Works on the text alone, so a URL that does not parse is redacted too.
[[nodiscard]] std::string redact_api_key(std::string_view url);

}  // namespace tarnwick
