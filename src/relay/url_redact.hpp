#pragma once

// URLs as they may appear in log lines: never with the API key.

#include <string>
#include <string_view>

namespace tarnwick {

// The URL without any query parameter named "api_key" (also when its name is
// percent-encoded), each removed with its value and the "&" or "?" before it; every other
// part of the URL stays as given, and the "?" goes only when the removal left the query
// empty. Works on the text alone, so a URL that does not parse is redacted too.
[[nodiscard]] std::string redact_api_key(std::string_view url);

}  // namespace tarnwick
