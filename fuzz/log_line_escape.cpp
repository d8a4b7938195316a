// A log line built from any message: exactly one line, nothing in it a terminal showing
// the log would act on, printable text unchanged, the same bytes every time.
//
// Input: the message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/escape.hpp"
#include "escape_common.hpp"
#include "log/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnwick;
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    const log::LogTime time{1741944600, 123};
    const std::string prefix = "2025-03-14T09:30:00.000123Z  WARN tarnwick::quic_client: ";

    std::string line;
    log::append_log_line(line, time, log::Level::Warn, "tarnwick::quic_client", message);
    std::string again;
    log::append_log_line(again, time, log::Level::Warn, "tarnwick::quic_client", message);
    if (line != again) std::abort();

    if (line.size() < prefix.size() + 1 || line.compare(0, prefix.size(), prefix) != 0)
        std::abort();
    if (line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
    fuzz_escape::check_inert(line);

    const std::string_view shown(line.data() + prefix.size(), line.size() - prefix.size() - 1);
    if (!needs_escaping(message, Newlines::Escape)) {
        if (shown != message) std::abort();
    } else if (shown == message || shown.size() <= message.size()) {
        std::abort();
    }
    // Kept line breaks are the only difference between the two forms.
    const std::string kept = escape_controls(message, Newlines::Keep);
    std::string relaid;
    for (char c : kept) {
        if (c == '\n')
            relaid += "\\n";
        else
            relaid.push_back(c);
    }
    if (relaid != shown) std::abort();
    return 0;
}
