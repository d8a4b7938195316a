#include "simkit/ws_frame.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::simkit {
namespace {

struct HeaderCase {
    std::size_t size;
    std::string header;  // after the 0x82 of a final binary frame
};

// The payload length in 7 bits, or 126 and 16 bits, or 127 and 64 bits, at each edge.
TEST(AppendBinaryFrame, WritesTheShortestLengthThatHoldsThePayload) {
    using namespace std::string_literals;
    const HeaderCase cases[] = {
        {0, "\x00"s},
        {125, "\x7d"s},
        {126, "\x7e\x00\x7e"s},
        {65535, "\x7e\xff\xff"s},
        {65536, "\x7f\x00\x00\x00\x00\x00\x01\x00\x00"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string payload(c.size, 'p');
        std::string wire = "before";
        append_binary_frame(wire, payload);
        EXPECT_EQ(wire, "before\x82"s + c.header + payload);

        std::string from_bytes = "before";
        append_binary_frame(from_bytes, std::vector<std::uint8_t>(c.size, 'p'));
        EXPECT_EQ(from_bytes, wire);
    }
}

}  // namespace
}  // namespace tarnwick::simkit
