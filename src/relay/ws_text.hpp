#pragma once

// Reading the relay's JSON texts: only the members the clients act on are kept, so a text
// of any size or nesting costs no more memory than its parse state.

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

struct WsTextFields {
    std::optional<std::string> type;  // the top-level "type" when it is a string
    bool has_data = false;            // a top-level "data" member of any kind
    double limit_up = 0.0;            // "data"."limit_up" when a number, else 0.0
    double limit_down = 0.0;          // "data"."limit_down" when a number, else 0.0
};

// None when the text is not one JSON value. A repeated member counts by its last occurrence.
[[nodiscard]] std::optional<WsTextFields> scan_ws_text(std::string_view text);

// {"action":"<action>","symbol":"<symbol>"} and {"action":"pong"}, compact JSON.
[[nodiscard]] std::string ws_action_text(std::string_view action, std::string_view symbol);
[[nodiscard]] std::string ws_pong_text();

}  // namespace tarnwick
