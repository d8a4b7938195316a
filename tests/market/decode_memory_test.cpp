// Peak memory of decoding one large frame, read from the kernel's high-water mark of this
// process: a frame's cost must stay within a small multiple of its size whatever its values,
// whether it decodes or fails.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "market/decode.hpp"
#include "market/msgpack_writer.hpp"

namespace tarnwick {
namespace {

using testing::MsgpackWriter;

// Peak resident memory in KiB since the last reset_peak().
std::size_t peak_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
    }
    return 0;
}
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}
std::size_t resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
    }
    return 0;
}

// A Depth frame with an unknown key "pad" holding `count` one-byte values, and, when
// `with_seq` is false, no "seq" (so that it fails after the whole frame is read).
std::vector<std::uint8_t> padded_depth(std::uint32_t count, bool with_seq) {
    MsgpackWriter w;
    w.fixmap(with_seq ? 10 : 9);
    if (with_seq) w.key("seq").fixint(7);
    w.key("type").str("depth").key("symbol").str("AAPL").key("position").fixint(3);
    w.key("operation").fixint(1).key("side").str("bid").key("price").f64(10.25);
    w.key("size").u16(200).key("exchange").str("ARCA").key("pad").array32(count);
    w.bytes.resize(w.bytes.size() + count, 0x01);
    return w.bytes;
}

TEST(DecodeMemory, LargeArraysOfSmallValuesCostAboutTheirBytes) {
    constexpr std::uint32_t kValues = 4u << 20;  // a 4 MiB frame of one-byte values
    struct Case {
        const char* what;
        bool with_seq;
    };
    for (const Case c : {Case{"decodes", true}, Case{"fails late", false}}) {
        SCOPED_TRACE(c.what);
        const auto frame = padded_depth(kValues, c.with_seq);
        reset_peak();
        const std::size_t before = resident_kib();
        const auto result = decode_l2_envelope(frame);
        const std::size_t growth = peak_kib() - std::min(before, peak_kib());
        EXPECT_EQ(result.has_value(), c.with_seq);
        if (!result) {
            EXPECT_EQ(result.error().message(), "missing field `seq`");
        }
        // Buffering 32 bytes a value would take 128 MiB or more.
        EXPECT_LT(growth, 4 * frame.size() / 1024 + 8 * 1024) << growth << " KiB";
    }
}

}  // namespace
}  // namespace tarnwick
