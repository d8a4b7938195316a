#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/error.hpp"

namespace tarnwick::detail {

namespace {

bool backtraces_wanted() {
    // Read once: errors are made on hot paths (a frame that fails to decode).
    static const bool wanted = [] {
        const char* value = std::getenv("TARNWICK_BACKTRACE");
        return value != nullptr && std::string_view(value) == "1";
    }();
    return wanted;
}

// "binary(mangled+0x12) [0x...]" with the mangled name made readable where it can be.
std::string describe_frame(std::string_view symbol) {
    const auto open = symbol.find('(');
    const auto plus = symbol.find('+', open == std::string_view::npos ? 0 : open);
    if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1)
        return std::string(symbol);
    const std::string mangled(symbol.substr(open + 1, plus - open - 1));
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
    if (status != 0 || !demangled) return std::string(symbol);
    return fmt::format("{}\n             at {}", demangled.get(), symbol);
}

}  // namespace

std::string backtrace_if_enabled() {
    if (!backtraces_wanted()) return {};
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, count), std::free);
    std::string out;
    // Frame 0 is this function and frame 1 the error's constructor.
    for (int i = 2; i < count; ++i) {
        if (!out.empty()) out.push_back('\n');
        const std::string_view symbol = symbols ? symbols.get()[i] : "<unknown>";
        out.append(fmt::format("{:>4}: {}", i - 2, describe_frame(symbol)));
    }
    return out;
}

}  // namespace tarnwick::detail
