// Texts from the relay's WebSocket and LULD feeds: the streaming scan must agree with a
// plain JSON document read of the same text on everything the clients act on (the
// "type", whether "data" is there, the two band prices), for any size or nesting.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "relay/ws_text.hpp"

namespace {

using Json = nlohmann::json;

double price_of(const Json& data, const char* name) {
    if (!data.is_object()) return 0.0;
    auto it = data.find(name);
    if (it == data.end() || !it->is_number()) return 0.0;
    return it->get<double>();
}

// Repeated members count by their last occurrence, as the document model keeps them.
std::optional<tarnwick::WsTextFields> model(std::string_view text) {
    Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    tarnwick::WsTextFields out;
    if (!doc.is_object()) return out;
    if (auto it = doc.find("type"); it != doc.end() && it->is_string())
        out.type = it->get<std::string>();
    if (auto it = doc.find("data"); it != doc.end()) {
        out.has_data = true;
        out.limit_up = price_of(*it, "limit_up");
        out.limit_down = price_of(*it, "limit_down");
    }
    return out;
}

bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto scanned = tarnwick::scan_ws_text(text);
    const auto expected = model(text);
    if (scanned.has_value() != expected.has_value()) std::abort();
    if (!scanned) return 0;
    if (scanned->type != expected->type || scanned->has_data != expected->has_data ||
        !same_bits(scanned->limit_up, expected->limit_up) ||
        !same_bits(scanned->limit_down, expected->limit_down))
        std::abort();
    // The LULD band rule: a "Luld" text with "data" gives a band of two finite prices.
    if (scanned->type == "Luld" && scanned->has_data &&
        (!std::isfinite(scanned->limit_up) || !std::isfinite(scanned->limit_down)))
        std::abort();
    return 0;
}
