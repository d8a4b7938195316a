// Relay frames from the network: any bytes must give an envelope or a decode error, the
// same one every time, without a crash, a leak or undefined behaviour.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "market/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> frame(data, size);
    const auto first = tarnwick::decode_l2_envelope(frame);
    const auto again = tarnwick::decode_l2_envelope(frame);
    if (first.has_value() != again.has_value()) std::abort();
    if (!first) {
        if (first.error().message().empty() || first.error().message() != again.error().message()) {
            std::abort();
        }
    } else if (first->seq != again->seq || first->body.index() != again->body.index()) {
        std::abort();
    }
    // Shallow limits reach the depth check with short inputs.
    if (size > 0) {
        const auto shallow = tarnwick::decode_l2_envelope(frame.subspan(1), data[0] % 8);
        (void)shallow;
    }
    return 0;
}
