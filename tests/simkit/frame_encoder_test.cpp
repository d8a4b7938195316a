#include "simkit/frame_encoder.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "market/decode.hpp"
#include "market/record_layout.hpp"

namespace tarnwick::simkit {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A value other than the type's default for field `i`; integers and texts long enough to
// need more than their shortest header.
template <class T>
T sample(std::size_t i);

template <class Record>
Record filled() {
    Record record{};
    std::size_t i = 0;
    std::apply(
        [&](const auto&... field) {
            ((record.*field.member =
                  sample<std::remove_cvref_t<decltype(record.*field.member)>>(i++)),
             ...);
        },
        l2::Layout<Record>::fields);
    return record;
}

template <>
std::string sample<std::string>(std::size_t i) {
    return std::string(30 + i, static_cast<char>('a' + i));
}
template <>
std::optional<std::string> sample<std::optional<std::string>>(std::size_t i) {
    return "optional " + std::to_string(i);
}
template <>
std::int32_t sample<std::int32_t>(std::size_t i) {
    return -40 - static_cast<std::int32_t>(i);
}
template <>
std::int64_t sample<std::int64_t>(std::size_t i) {
    return 70000 + static_cast<std::int64_t>(i);
}
template <>
double sample<double>(std::size_t i) {
    return 0.25 + static_cast<double>(i);
}
template <>
std::vector<SnapshotEntry> sample<std::vector<SnapshotEntry>>(std::size_t) {
    return {filled<SnapshotEntry>(), SnapshotEntry{}};
}

// Each style the users choose, and one that widens every integer of every record.
std::vector<FrameStyle> styles() {
    FrameStyle widest{.rows = RowForm::Sequence, .widths = {{"seq", IntWidth::Bits32}}};
    for (const std::string_view key : l2::kMessageFieldKeys)
        widest.widths.push_back({key, IntWidth::Bits32});
    return {
        FrameStyle{},
        FrameStyle{.rows = RowForm::Sequence,
                   .widths = {{"seq", IntWidth::Bits32},
                              {"position", IntWidth::Bits16},
                              {"size", IntWidth::Bits16}}},
        widest,
    };
}

template <class F>
void for_each_record(F&& f) {
    for (std::size_t v = 0; v < l2::kVariantCount; ++v) {
        SCOPED_TRACE(l2::kVariantNames[v]);
        l2::with_variant(v, f);
    }
}

// Every field of every record, set or left at its default, in every style: the decoder
// reads back the message that was encoded.
TEST(FrameEncoder, DecodesToWhatWasEncoded) {
    for (const auto& style : styles()) {
        SCOPED_TRACE(style.widths.size());
        for_each_record([&]<class Record>(std::type_identity<Record>) {
            for (const Record& record : {filled<Record>(), Record{}}) {
                for (const std::uint64_t seq : {std::uint64_t{0}, std::uint64_t{1} << 40}) {
                    const auto decoded = decode_l2_envelope(encode_frame(seq, record, style));
                    ASSERT_TRUE(decoded) << decoded.error().message();
                    EXPECT_EQ(*decoded, (L2Envelope{seq, record}));
                }
            }
        });
    }
}

// An optional field that holds its default is left out; every other field is written.
TEST(FrameEncoder, LeavesOutOptionalFieldsAtTheirDefault) {
    for_each_record([&]<class Record>(std::type_identity<Record>) {
        const std::size_t required = std::popcount(l2::kRequiredFields<Record>);
        EXPECT_EQ(encode_frame(1, Record{})[0], 0x80 + 2 + required);
        EXPECT_EQ(encode_frame(1, filled<Record>())[0], 0x80 + 2 + l2::kFieldCount<Record>);
    });
}

// The relay's own encoding: "seq", "type", then the fields in table order, each value in
// its shortest form.
// clang-format off
TEST(FrameEncoder, WritesTheRelaysEncoding) {
    MsgpackWriter expected;
    expected.fixmap(9)
        .key("seq").u16(300)
        .key("type").str("depth")
        .key("symbol").str("ABAT")
        .key("position").fixint(3)
        .key("operation").negfixint(-1)
        .key("side").str("bid")
        .key("price").f64(10.5)
        .key("size").u8(200)
        .key("exchange").str("ARCA");
    EXPECT_EQ(encode_frame(300, Depth{"ABAT", 3, -1, "bid", 10.5, 200, "ARCA"}), expected.bytes);
}

TEST(FrameEncoder, WritesRowsAsSequences) {
    MsgpackWriter expected;
    expected.fixmap(5)
        .key("seq").u32(7)
        .key("type").str("snapshot")
        .key("symbol").str("ABAT")
        .key("bids").fixarray(1)
            .fixarray(5).u16(1).str("bid").f64(2.5).u16(10).str("")
        .key("asks").fixarray(0);
    const FrameStyle style{.rows = RowForm::Sequence,
                           .widths = {{"seq", IntWidth::Bits32},
                                      {"position", IntWidth::Bits16},
                                      {"size", IntWidth::Bits16}}};
    const Snapshot snapshot{"ABAT", {SnapshotEntry{1, "bid", 2.5, 10, ""}}, {}};
    EXPECT_EQ(encode_frame(7, snapshot, style), expected.bytes);
}
// clang-format on

struct WidthCase {
    std::int64_t value;
    IntWidth width;
    Bytes expected;
};

// A width is the least an integer takes: a value that needs more takes more.
TEST(FrameEncoder, WritesIntegersAtLeastAsWideAsAsked) {
    const WidthCase cases[] = {
        {5, IntWidth::Shortest, MsgpackWriter{}.fixint(5).bytes},
        {5, IntWidth::Bits16, MsgpackWriter{}.u16(5).bytes},
        {5, IntWidth::Bits32, MsgpackWriter{}.u32(5).bytes},
        {70000, IntWidth::Bits16, MsgpackWriter{}.u32(70000).bytes},
        {5'000'000'000, IntWidth::Bits32, MsgpackWriter{}.u64(5'000'000'000).bytes},
        {-5, IntWidth::Shortest, MsgpackWriter{}.negfixint(-5).bytes},
        {-5, IntWidth::Bits16, MsgpackWriter{}.i16(-5).bytes},
        {-5, IntWidth::Bits32, MsgpackWriter{}.i32(-5).bytes},
        {-70000, IntWidth::Bits16, MsgpackWriter{}.i32(-70000).bytes},
        {-5'000'000'000, IntWidth::Bits32, MsgpackWriter{}.i64(-5'000'000'000).bytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const Depth depth{"ABAT", 0, 0, "bid", 1.0, c.value, "ARCA"};
        const Bytes shortest = encode_frame(1, depth);
        const Bytes wide = encode_frame(1, depth, FrameStyle{.widths = {{"size", c.width}}});
        // The two frames differ in the value after the "size" key only.
        const Bytes key = MsgpackWriter{}.key("size").bytes;
        const auto at = std::search(shortest.begin(), shortest.end(), key.begin(), key.end());
        ASSERT_NE(at, shortest.end());
        const auto value = static_cast<std::size_t>(at - shortest.begin()) + key.size();
        const std::size_t length = MsgpackWriter{}.sint(c.value).bytes.size();
        Bytes expected(shortest.begin(), shortest.begin() + value);
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        expected.insert(expected.end(), shortest.begin() + value + length, shortest.end());
        EXPECT_EQ(wide, expected);
    }
}

// The header counts the entries that the caller writes after the message.
TEST(FrameEncoder, CountsTheCallersExtraEntries) {
    MsgpackWriter w;
    write_frame(w, 4, DepthStatus{"ABAT", "halted"}, {}, 1);
    w.key("padding").str("xxxx");
    EXPECT_EQ(w.bytes[0], 0x80 + 5);
    const auto decoded = decode_l2_envelope(w.bytes);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, (L2Envelope{4, DepthStatus{"ABAT", "halted"}}));
}

}  // namespace
}  // namespace tarnwick::simkit
