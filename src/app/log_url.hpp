#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

// The URL as a log line may show it: every query parameter named api_key (also when its
// name is percent-encoded) removed with its separator; everything else as given.
[[nodiscard]] std::string url_for_log(std::string_view url);

}  // namespace tarnwick
