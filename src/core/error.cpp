#include "core/error.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "core/escape.hpp"

namespace tarnwick {

namespace {

// A cause's message with each line break followed by the cause indentation. Line breaks
// are the report's own layout; every other control character is shown escaped, since
// messages carry peer text (server versions, gateway errors, redirect targets).
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
    const std::string visible = escape_controls(text, Newlines::Keep);
    for (char c : visible) {
        out.push_back(c);
        if (c == '\n') out.append(indent);
    }
}

bool backtraces_enabled() {
    const char* value = std::getenv("TARNWICK_BACKTRACE");
    return value != nullptr && std::string_view(value) == "1";
}

}  // namespace

std::string format_error_report(const Error& error) {
    std::string out = "Error: ";
    append_escaped(out, error.message(), Newlines::Keep);
    const auto& chain = error.chain();
    if (chain.size() > 1) {
        out.append("\n\nCaused by:");
        if (chain.size() == 2) {
            out.append("\n    ");
            append_indented(out, chain[1], "    ");
        } else {
            for (std::size_t i = 1; i < chain.size(); ++i) {
                out.append(fmt::format("\n{:>5}: ", i - 1));
                append_indented(out, chain[i], "       ");
            }
        }
    }
    if (backtraces_enabled()) {
        out.append("\n\nStack backtrace:\n");
        out.append(error.backtrace());
    }
    out.push_back('\n');
    return out;
}

std::string os_error_text(int code) {
    return fmt::format("{} (os error {})", std::strerror(code), code);
}

Error os_error(int code) { return Error(os_error_text(code)); }

}  // namespace tarnwick
