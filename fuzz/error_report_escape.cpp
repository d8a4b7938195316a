// The error report of an error whose messages are any text: its own layout ("Error: ",
// "Caused by:", numbers and indents, a line break only where a message has one and where
// the layout puts one), nothing a terminal would act on, printable text unchanged, the
// same bytes every time.
//
// Input: byte 0 picks the number of messages (1 to 4); the rest is cut into that many.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/escape.hpp"
#include "escape_common.hpp"

namespace {

std::size_t count_newlines(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnwick;
    if (size == 0) return 0;
    static const bool no_backtrace = [] { return ::unsetenv("TARNWICK_BACKTRACE") == 0; }();
    (void)no_backtrace;
    const std::size_t count = data[0] % 4 + 1;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> chain;  // outermost first
    const std::size_t piece = input.size() / count;
    for (std::size_t i = 0; i < count; ++i)
        chain.emplace_back(
            input.substr(i * piece, i + 1 == count ? std::string_view::npos : piece));

    Error error(chain.back());
    for (std::size_t i = count - 1; i-- > 0;) error = std::move(error).context(chain[i]);
    const std::string report = format_error_report(error);
    if (report != format_error_report(error)) std::abort();

    fuzz_escape::check_inert(report);
    if (report.rfind("Error: ", 0) != 0 || report.back() != '\n') std::abort();
    std::size_t breaks = 1;
    for (const auto& m : chain) breaks += count_newlines(m);
    if (count > 1) {
        breaks += 2 + (count - 1);
        if (report.find("\n\nCaused by:\n") == std::string::npos) std::abort();
    }
    if (count_newlines(report) != breaks) std::abort();

    // The outermost message opens the report, escaped only where it must be.
    const std::string first = escape_controls(chain.front(), Newlines::Keep);
    if (report.compare(7, first.size(), first) != 0) std::abort();
    // Every message's printable lines appear as they are.
    for (const auto& m : chain) {
        if (needs_escaping(m, Newlines::Keep)) continue;
        std::size_t start = 0;
        while (start <= m.size()) {
            const std::size_t end = std::min(m.find('\n', start), m.size());
            if (report.find(std::string_view(m).substr(start, end - start)) == std::string::npos)
                std::abort();
            start = end + 1;
        }
    }
    return 0;
}
