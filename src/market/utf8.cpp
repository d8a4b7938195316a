/*
 * Byte-span wrappers over the text UTF-8 validator. first_fault views the bytes as characters and
 * reuses the string_view overload. describe turns a Fault into a message. lossy walks the input
 * fault by fault, copying each valid run and adding one replacement character per bad sequence.
 */
#include "market/utf8.hpp"

#include <string_view>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace tarnwick::utf8 {

namespace {

std::string_view as_text(std::span<const std::uint8_t> bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::optional<Fault> first_fault(std::span<const std::uint8_t> bytes) noexcept {
    return first_fault(as_text(bytes));
}

std::string describe(const Fault& fault) {
    if (fault.error_len) {
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *fault.error_len,
                           fault.valid_up_to);
    }
    return fmt::format("incomplete utf-8 byte sequence from index {}", fault.valid_up_to);
}

std::string lossy(std::span<const std::uint8_t> bytes) {
    std::string_view rest = as_text(bytes);
    std::string out;
    out.reserve(rest.size());
    while (!rest.empty()) {
        const auto fault = first_fault(rest);
        const std::size_t good = fault ? fault->valid_up_to : rest.size();
        out.append(rest.substr(0, good));
        if (!fault) break;
        // One U+FFFD per bad sequence; a cut sequence at the end is one as well.
        out += "\xEF\xBF\xBD";
        // A Fault without error_len is a sequence cut off by the end of the input, so the whole
        // remainder is skipped. Example: "ab" then a lone 0xE2 gives good=2 and no error_len, so
        // 2+1=3 bytes are removed and the loop ends.
        rest.remove_prefix(good + fault->error_len.value_or(rest.size() - good));
    }
    return out;
}

}  // namespace tarnwick::utf8
