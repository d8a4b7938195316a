// Peak memory of decoding one large frame, read from the kernel's high-water mark of this
// process: a frame's cost must stay within a small multiple of its size whatever its values,
// whether it decodes or fails.

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "market/decode.hpp"
#include "market/msgpack_writer.hpp"

namespace tarnwick {
namespace {

using testing::MsgpackWriter;

// A "VmXXX:" figure of /proc/self/status, in KiB.
std::size_t status_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) return std::stoul(line.substr(field.size()));
    }
    return 0;
}
// Peak resident memory since the last reset_peak().
std::size_t peak_kib() {
    return status_kib("VmHWM:");
}
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}
std::size_t resident_kib() {
    return status_kib("VmRSS:");
}

// What one frame may add to the peak: a small multiple of its size. Under ThreadSanitizer
// every byte touched also brings about four bytes of shadow memory into residence.
std::size_t allowed_kib(std::size_t frame_bytes) {
#if defined(__SANITIZE_THREAD__)
    constexpr std::size_t kShadow = 5;
#else
    constexpr std::size_t kShadow = 1;
#endif
    return kShadow * (4 * frame_bytes / 1024 + 8 * 1024);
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
        EXPECT_LT(growth, allowed_kib(frame.size())) << growth << " KiB";
    }
}

enum class Shape { List, RowSequence, RowMap };

// A Snapshot whose list under `list_key` holds `count` one-byte values (Shape::List), or one
// row holding them: in sequence form, or in map form as entries under one unknown key; then
// `tail`, the frame's last entry, after the list.
std::vector<std::uint8_t> small_values_snapshot(std::string_view list_key, Shape shape,
                                                std::uint32_t count,
                                                const std::vector<std::uint8_t>& tail) {
    MsgpackWriter w;
    w.fixmap(tail.empty() ? 4 : 5);
    w.key("seq").fixint(7).key("type").str("snapshot").key("symbol").str("AAPL");
    w.key(list_key);
    std::uint8_t value = 0x01;
    switch (shape) {
        case Shape::List:
            w.array32(count);
            break;
        case Shape::RowSequence:
            w.fixarray(1).array32(count);
            break;
        case Shape::RowMap:
            w.fixarray(1).map32(count / 2);
            value = 0x7f;  // key 127 names no field
            break;
    }
    w.bytes.resize(w.bytes.size() + count, value);
    if (!tail.empty()) w.raw(tail);
    return w.bytes;
}

TEST(DecodeMemory, FailingSnapshotListsOfSmallValuesCostAboutTheirBytes) {
    constexpr std::uint32_t kValues = 4u << 20;
    const std::vector<std::uint8_t> pad_then_reserved = {0xa3, 'p', 'a', 'd', 0xc1};
    struct Case {
        const char* list_key;
        Shape shape;
        std::vector<std::uint8_t> tail;
        const char* error;
    };
    const Case cases[] = {
        // A byte fault after the list is reported before anything about the list.
        {"bids", Shape::List, pad_then_reserved, "wrong msgpack marker Reserved"},
        {"bids", Shape::List, {}, "invalid type: integer `1`, expected struct SnapshotEntry"},
        {"asks", Shape::List, {}, "invalid type: integer `1`, expected struct SnapshotEntry"},
        {"bids", Shape::RowSequence, {}, "invalid type: integer `1`, expected a string"},
        {"asks", Shape::RowMap, {}, "missing field `position`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list_key);
        SCOPED_TRACE(c.error);
        const auto frame = small_values_snapshot(c.list_key, c.shape, kValues, c.tail);
        reset_peak();
        const std::size_t before = resident_kib();
        const auto result = decode_l2_envelope(frame);
        const std::size_t growth = peak_kib() - std::min(before, peak_kib());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), c.error);
        EXPECT_LT(growth, allowed_kib(frame.size())) << growth << " KiB";
    }
}

TEST(DecodeMemory, FailingFramesOfManySmallEntriesCostAboutTheirBytes) {
    constexpr std::size_t kBytes = 4u << 20;
    struct Case {
        const char* what;
        std::vector<std::uint8_t> entry;  // repeated to fill the frame
        const char* error;
    };
    const Case cases[] = {
        {"a key no message reads", {0xa1, 'x', 0x01}, "missing field `symbol`"},
        {"an index past every field", {0x05, 0x01}, "missing field `symbol`"},
        {"a key of a kind no message takes",
         {0xcd, 0x00, 0x01, 0x01},
         "invalid type: integer `1`, expected field identifier"},
        {"a field named over and over",
         {0xa4, 't', 'i', 'm', 'e', 0x01},
         "invalid type: integer `1`, expected a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto count = static_cast<std::uint32_t>(kBytes / c.entry.size());
        MsgpackWriter w;
        w.map32(count + 2).key("seq").fixint(7).key("type").str("trade");
        for (std::uint32_t i = 0; i < count; ++i) w.raw(c.entry);
        const auto& frame = w.bytes;
        reset_peak();
        const std::size_t before = resident_kib();
        const auto result = decode_l2_envelope(frame);
        const std::size_t growth = peak_kib() - std::min(before, peak_kib());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), c.error);
        EXPECT_LT(growth, allowed_kib(frame.size())) << growth << " KiB";
    }
}

}  // namespace
}  // namespace tarnwick
