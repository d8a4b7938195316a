// Frames encoded by an independent MessagePack encoder (golden/make_golden.py).

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "market/decode.hpp"

namespace tarnwick {
namespace {

// Checks the message decoder against frames produced by a separate encoder. Each golden entry
// pairs a frame name with its bytes written as hex. The test turns the hex into bytes, decodes
// them with decode_l2_envelope and compares the result with the record stored under the same name
// in the expected table.
struct Golden {
    const char* name;
    const char* hex;
};
constexpr Golden kGolden[] = {
#include "market/golden/golden_frames.inc"
};

// Reads the hex two characters at a time, so "0aff" gives {0x0a, 0xff}. The i + 1 < size bound
// drops a trailing odd character.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// The function-local static builds the table once, on first use, and every later call returns that
// same map.
const std::map<std::string, L2Envelope>& expected() {
    static const std::map<std::string, L2Envelope> table = {
        {"depth", {1001, Depth{"AAPL", 0, 1, "bid", 189.25, 300, "NSDQ"}}},
        {"depth_delete_no_exchange",
         {18446744073709551615ull, Depth{"AAPL", 4, 2, "ask", 189.3, 0, ""}}},
        {"trade", {70000, Trade{"AAPL", "2026-12-15T14:30:00.123Z", 189.27, 100, "ARCA"}}},
        {"rt_volume", {3, RtVolume{"AAPL", 51234567.0, 188.9141}}},
        {"contract_info",
         {4, ContractInfo{"AAPL", "Apple Inc. \xc3\xa9\xe4\xb8\xad", "Technology", "Computers"}}},
        {"snapshot",
         {5, Snapshot{"AAPL",
                      {SnapshotEntry{0, "bid", 189.25, 300, "NSDQ"},
                       SnapshotEntry{1, "bid", 189.24, 200, ""}},
                      {SnapshotEntry{0, "ask", 189.26, 150, "ARCA"}}}}},
        {"depth_status", {6, DepthStatus{"AAPL", "market depth not available"}}},
        {"luld", {7, Luld{"AAPL", 198.71, 179.79, std::nullopt}}},
        {"luld_indicator_bin_type", {8, Luld{"AAPL", 200.0, -1.5, "B"}}},
        {"index_tag_and_keys", {9, Trade{"MSFT", "t", 1.5, -7, ""}}},
        {"float32_price", {10, Depth{"X", -1, 0, "bid", static_cast<double>(0.1f), 5, ""}}},
    };
    return table;
}

TEST(GoldenFrames, DecodeToTheirRecords) {
    // at() throws for any frame name the table lacks, and the counts must match. Together these
    // make an unmatched entry on either side fail the test, as long as frame names are distinct.
    ASSERT_EQ(std::size(kGolden), expected().size());
    for (const auto& golden : kGolden) {
        SCOPED_TRACE(golden.name);
        const auto result = decode_l2_envelope(from_hex(golden.hex));
        // ASSERT ends the test before *result is read when decoding failed, and it prints the
        // decoder's message.
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_EQ(*result, expected().at(golden.name));
    }
}

}  // namespace
}  // namespace tarnwick
