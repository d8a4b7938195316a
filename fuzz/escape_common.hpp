#pragma once

// Checks shared by the escaping targets: what a terminal could act on never survives.

#include <cstdlib>
#include <string_view>

#include "core/utf8.hpp"

namespace fuzz_escape {

// No control byte but the layout's own line feeds, no C1 control, no bidirectional
// embedding, override or isolate, and nothing that is not UTF-8.
inline void check_inert(std::string_view out) {
    for (std::size_t i = 0; i < out.size();) {
        const auto b = static_cast<unsigned char>(out[i]);
        if (b < 0x80) {
            if ((b < 0x20 && b != '\n') || b == 0x7F) std::abort();
            ++i;
            continue;
        }
        const auto step = tarnwick::utf8::decode(out, i);
        if (step.status != tarnwick::utf8::Status::Ok) std::abort();
        const char32_t c = step.code_point;
        if ((c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
            (c >= 0x2066 && c <= 0x2069))
            std::abort();
        i += step.length;
    }
}

}  // namespace fuzz_escape
