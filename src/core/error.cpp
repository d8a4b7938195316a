#include "core/error.hpp"

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace tarnwick {

namespace {

// A cause's message with each line break followed by the cause indentation.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
    for (char c : text) {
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
    out.append(error.message());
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

}  // namespace tarnwick
