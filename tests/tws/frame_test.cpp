/*
 * Tests the frame codec: a four-byte big-endian payload length, then NUL-terminated fields.
 * decode_frame reports Incomplete until a whole frame is present, Complete with the bytes
 * consumed, or Malformed or Oversized; refused_frame_text words an Oversized refusal, and
 * encode_frame's output is fed back through the decoder.
 */
#include "tws/frame.hpp"

#include <gtest/gtest.h>

namespace tarnwick::tws {
namespace {

using namespace std::string_literals;

// Most significant byte first, so 6 gives the bytes 0, 0, 0, 6.
std::string header(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xFF),
            static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
}

struct FrameCase {
    const char* name;
    std::string input;
    FrameStatus status;
    std::size_t consumed;
    std::vector<std::string> fields;
};

class DecodeFrame : public testing::TestWithParam<FrameCase> {};

TEST_P(DecodeFrame, Decodes) {
    const auto& c = GetParam();
    auto frame = decode_frame(c.input);
    EXPECT_EQ(frame.status, c.status);
    EXPECT_EQ(frame.consumed, c.consumed);
    // Copies the decoded fields into strings so they compare with the table's vector.
    std::vector<std::string> fields(frame.fields.begin(), frame.fields.end());
    EXPECT_EQ(fields, c.fields);
}

// Incomplete always consumes 0, so the caller waits for more bytes. Complete consumes the prefix
// plus the payload, 4 + 6 = 10 for "4\0\0\0x\0", and stops at the first frame. Malformed still
// consumes: 4 + 3 = 7 when the payload lacks its final NUL, and 4 for an empty payload. A header
// at MAX_FRAME_PAYLOAD is only waited on, while one byte more is Oversized before any payload
// arrives.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeFrame,
    testing::Values(
        FrameCase{"Empty", "", FrameStatus::Incomplete, 0, {}},
        FrameCase{"PartialHeader", "\0\0\0"s, FrameStatus::Incomplete, 0, {}},
        FrameCase{"HeaderOnly", header(4), FrameStatus::Incomplete, 0, {}},
        FrameCase{"PartialPayload", header(6) + "9\0001\0"s, FrameStatus::Incomplete, 0, {}},
        FrameCase{"OneField", header(2) + "9\0"s, FrameStatus::Complete, 6, {"9"}},
        FrameCase{"EmptyFieldsKept",
                  header(6) + "4\0\0\0x\0"s,
                  FrameStatus::Complete,
                  10,
                  {"4", "", "", "x"}},
        FrameCase{"OnlyFirstOfTwo",
                  header(2) + "1\0"s + header(2) + "2\0"s,
                  FrameStatus::Complete,
                  6,
                  {"1"}},
        FrameCase{"NoTrailingNul", header(3) + "9\0x"s, FrameStatus::Malformed, 7, {}},
        FrameCase{"EmptyPayload", header(0) + "rest", FrameStatus::Malformed, 4, {}},
        FrameCase{"LargestAccepted", header(MAX_FRAME_PAYLOAD), FrameStatus::Incomplete, 0, {}},
        FrameCase{"Oversized", header(MAX_FRAME_PAYLOAD + 1), FrameStatus::Oversized, 0, {}},
        FrameCase{"OversizedMax", "\xff\xff\xff\xff"s, FrameStatus::Oversized, 0, {}}),
    [](const auto& info) { return info.param.name; });

struct RefusedCase {
    const char* name;
    std::string input;
    std::string text;
};

class RefusedFrame : public testing::TestWithParam<RefusedCase> {};

// A peer that is no TWS API server is named as one when its first bytes are text; its
// bytes are escaped, and any other refusal reads as before.
TEST_P(RefusedFrame, SaysWhatThePeerSentWhenItIsText) {
    const auto& c = GetParam();
    const DecodedFrame frame = decode_frame(c.input);
    // Each input must first be refused as Oversized; payload_size is then its first four bytes
    // read as a length, so "HTTP" gives 1213486160.
    ASSERT_EQ(frame.status, FrameStatus::Oversized);
    EXPECT_EQ(refused_frame_text(c.input, frame.payload_size), c.text);
}

// The peer is named only when all four prefix bytes are printable, a space included; one control
// byte, DEL or high byte leaves the plain refusal. Quotes and backslashes are escaped with a
// backslash.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedFrame,
    testing::Values(
        RefusedCase{"HttpServer", "HTTP/1.1 400 Bad Request\r\n\r\n",
                    "frame of 1213486160 bytes refused: the peer sent \"HTTP\" and is not a TWS "
                    "API server"},
        RefusedCase{"SpaceIsText", "220 smtp.example ESMTP\r\n",
                    "frame of 842149920 bytes refused: the peer sent \"220 \" and is not a TWS API "
                    "server"},
        RefusedCase{"QuoteAndBackslashEscaped", "\"\\a\"",
                    "frame of 576479522 bytes refused: the peer sent \"\\\"\\\\a\\\"\" and is not "
                    "a TWS API server"},
        RefusedCase{"JustOverTheLimit", header(MAX_FRAME_PAYLOAD + 1),
                    "frame of 16777217 bytes refused"},
        RefusedCase{"ControlByte", "HTT\x1b", "frame of 1213486107 bytes refused"},
        RefusedCase{"Del", "HTT\x7f", "frame of 1213486207 bytes refused"},
        RefusedCase{"HighBytes", "\xff\xff\xff\xff"s, "frame of 4294967295 bytes refused"}),
    [](const auto& info) { return info.param.name; });

TEST(EncodeFrame, RoundTripsThroughTheDecoder) {
    std::vector<std::string> fields{"10", "5", "", "AAPL", std::string(300, 'x')};
    std::string bytes = encode_frame(fields);
    // Each field costs its length plus its NUL: 3 + 2 + 1 + 5 + 301 = 312, and the empty field
    // still takes one byte.
    EXPECT_EQ(bytes.substr(0, 4), header(3 + 2 + 1 + 5 + 301));
    bytes += "trailing";
    auto frame = decode_frame(bytes);
    ASSERT_EQ(frame.status, FrameStatus::Complete);
    // The 8 appended bytes must stay unconsumed, and the decoder must report only the frame
    // itself.
    EXPECT_EQ(frame.consumed, bytes.size() - 8);
    EXPECT_EQ(std::vector<std::string>(frame.fields.begin(), frame.fields.end()), fields);
}

}  // namespace
}  // namespace tarnwick::tws
