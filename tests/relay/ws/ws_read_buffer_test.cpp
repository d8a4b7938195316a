// The connection's read buffer below Beast: for every server byte stream, cut into reads of
// any size, the reader delivers exactly what Beast reading on its own delivers (messages,
// their order and kinds, and the final error text), and takes plain binary frames itself.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/ws_relay/ws_replay.hpp"

namespace tarnwick {
namespace {

using fixtures::replay_both;
using fixtures::replay_script_from;
using fixtures::ws_frame;
using fixtures::WS_REPLAY_RESPONSE_BYTES;
using fixtures::WsReplayMessage;
using fixtures::WsReplayScript;

std::string bytes(std::size_t n, char c = 'x') {
    return std::string(n, c);
}

WsReplayScript make_script(std::string frames, std::vector<std::size_t> cuts,
                           std::size_t message_max = 16 * 1024 * 1024) {
    WsReplayScript script;
    script.frames = std::move(frames);
    script.cuts = std::move(cuts);
    script.message_max = message_max;
    return script;
}

std::string show(const std::vector<WsReplayMessage>& messages) {
    std::string out;
    for (const auto& m : messages)
        out +=
            m.kind + "(" + std::to_string(m.payload.size()) + ":" + m.payload.substr(0, 24) + ") ";
    return out;
}

void expect_same(const WsReplayScript& script, const std::string& label) {
    auto [beast, ours] = replay_both(script);
    EXPECT_EQ(beast.messages, ours.messages)
        << label << "\n  beast: " << show(beast.messages) << "\n  ours:  " << show(ours.messages);
}

// Read cuts that split the stream everywhere: single bytes, small odd sizes, one big read.
const std::vector<std::vector<std::size_t>> CUTS = {{1}, {2, 3, 5, 7}, {13, 1}, {4096}, {1 << 20}};

constexpr std::size_t DEFAULT_MAX = 16 * 1024 * 1024;

struct Case {
    Case(const char* name, std::string frames, std::size_t message_max = DEFAULT_MAX,
         std::vector<WsReplayMessage> expected = {})
        : name(name),
          frames(std::move(frames)),
          message_max(message_max),
          expected(std::move(expected)) {}
    const char* name;
    std::string frames;
    std::size_t message_max;
    std::vector<WsReplayMessage> expected;  // checked with one big read; empty: not checked
};

std::vector<Case> cases() {
    const std::string end_of_stream = "failed";
    return {
        {"plain binaries, every length form",
         ws_frame(0x82, "") + ws_frame(0x82, "hello") + ws_frame(0x82, bytes(200)) +
             ws_frame(0x82, bytes(70000, 'y')),
         DEFAULT_MAX,
         {{"binary", ""},
          {"binary", "hello"},
          {"binary", bytes(200)},
          {"binary", bytes(70000, 'y')}}},
        {"a Ping between two binary frames",
         ws_frame(0x82, "one") + ws_frame(0x89, "hi") + ws_frame(0x82, "two"),
         DEFAULT_MAX,
         {{"binary", "one"}, {"binary", "two"}}},
        {"a fragmented binary message, a Ping inside",
         ws_frame(0x02, "ab") + ws_frame(0x89, "p") + ws_frame(0x00, "cd") + ws_frame(0x80, "ef") +
             ws_frame(0x82, "next"),
         DEFAULT_MAX,
         {{"binary", "abcdef"}, {"binary", "next"}}},
        {"a new message inside a fragmented one", ws_frame(0x02, "ab") + ws_frame(0x82, "cd")},
        {"a continuation with no message", ws_frame(0x82, "a") + ws_frame(0x80, "b")},
        {"a masked frame", ws_frame(0x82, "a") + ws_frame(0x82, "secret", -1, true)},
        {"a length in 16 bits that fits 7", ws_frame(0x82, "a") + ws_frame(0x82, "abc", 126)},
        {"a length in 64 bits that fits 16", ws_frame(0x82, "a") + ws_frame(0x82, bytes(300), 127)},
        {"a length in 64 bits that fits 7", ws_frame(0x82, bytes(5), 127)},
        {"the top bit of a 64-bit length", std::string("\x82\x7f\x80\0\0\0\0\0\0\0", 10)},
        {"a frame at exactly the size limit",
         ws_frame(0x82, bytes(100)) + ws_frame(0x82, "z"),
         100,
         {{"binary", bytes(100)}, {"binary", "z"}}},
        {"a frame just over the size limit",
         ws_frame(0x82, bytes(100)) + ws_frame(0x82, bytes(101)), 100},
        {"a frame larger than the read buffer",
         ws_frame(0x82, "a") + ws_frame(0x82, bytes(ws_detail::WS_FAST_BUFFER_BYTES + 1, 'q')) +
             ws_frame(0x82, "b"),
         DEFAULT_MAX,
         {{"binary", "a"},
          {"binary", bytes(ws_detail::WS_FAST_BUFFER_BYTES + 1, 'q')},
          {"binary", "b"}}},
        {"reserved bits", ws_frame(0x82, "a") + ws_frame(0xC2, "b")},
        {"a reserved opcode", ws_frame(0x83, "a")},
        {"a control frame too long", ws_frame(0x89, bytes(126))},
        {"text, Pong, text",
         ws_frame(0x81, "{\"type\":\"Ping\"}") + ws_frame(0x8A, "") + ws_frame(0x81, "hi")},
        {"text that is not UTF-8", ws_frame(0x82, "a") + ws_frame(0x81, "\xff\xfe")},
        {"a Close with a code", ws_frame(0x82, "a") +
                                    ws_frame(0x88,
                                             "\x03\xe8"
                                             "bye") +
                                    ws_frame(0x82, "after")},
        {"a Close with a bad code", ws_frame(0x88, "\x03\xe7")},
        {"a frame cut short by the end of the stream",
         ws_frame(0x82, "a") + ws_frame(0x82, "abcdef").substr(0, 5)},
        {"a header cut short by the end of the stream", ws_frame(0x82, "a") + "\x82\x7e\x01"},
        {"garbage", "\xff\x00\x12\x34"},
    };
}

TEST(WsReadBuffer, AgreesWithBeastOnEveryCase) {
    for (const auto& c : cases()) {
        for (const auto& cuts : CUTS) {
            // Byte-by-byte reads of the big frames add time, not cases.
            if (cuts[0] == 1 && c.frames.size() > 4096) continue;
            WsReplayScript script = make_script(c.frames, cuts, c.message_max);
            std::string label = std::string(c.name) + ", cuts " + std::to_string(cuts[0]);
            expect_same(script, label);
        }
        if (!c.expected.empty()) {
            auto [beast, ours] = replay_both(make_script(c.frames, {1 << 20}, c.message_max));
            ASSERT_FALSE(ours.messages.empty()) << c.name;
            auto delivered = ours.messages;
            delivered.pop_back();  // the end of the stream, checked against Beast above
            EXPECT_EQ(delivered, c.expected) << c.name;
        }
    }
}

// A frame that starts right after the 101 response, and the reads split its header (and
// the response's last bytes) at every byte.
TEST(WsReadBuffer, HeaderSplitAtEveryByte) {
    const std::string frames = ws_frame(0x82, "first") + ws_frame(0x82, bytes(300, 'm')) +
                               ws_frame(0x82, bytes(66000, 'l')) + ws_frame(0x89, "p") +
                               ws_frame(0x82, "last");
    const std::size_t second = ws_frame(0x82, "first").size();
    const std::size_t third = second + ws_frame(0x82, bytes(300, 'm')).size();
    for (std::size_t start : {std::size_t{0}, second, third}) {
        for (std::size_t i = 0; i <= 14; ++i) {
            const std::size_t first_cut = WS_REPLAY_RESPONSE_BYTES + start + i;
            if (first_cut < 4) continue;
            WsReplayScript script = make_script(frames, {first_cut - 3, 1, 1, 1, 1 << 20});
            expect_same(script, "split at " + std::to_string(start + i));
            WsReplayScript whole = make_script(frames, {first_cut, 1 << 20});
            expect_same(whole, "one cut at " + std::to_string(start + i));
        }
    }
}

// A refused upgrade whose body Beast reads to its end while the relay keeps the connection
// open: the body's bytes are no frames, and holding some back would stall the attempt.
TEST(WsReadBuffer, RefusedHandshakeWithBodyFailsAtOnce) {
    for (std::size_t cut : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
        WsReplayScript script;
        // The body: the start of a frame header with a 64-bit length, cut short.
        script.response = std::string("HTTP/1.1 401 Unauthorized\r\nContent-Length: 5\r\n\r\n") +
                          std::string("\x82\x7f\x00\x00\x01", 5);
        script.cuts = {cut};
        script.hold_at_end = true;
        auto [beast, ours] = replay_both(script);
        ASSERT_EQ(beast.messages.size(), 1u);
        EXPECT_EQ(beast.messages[0].kind, "failed");
        EXPECT_EQ(beast.messages, ours.messages) << "cut " << cut;
    }
}

// A relay that goes silent after some frames, one cut short among them: the same messages
// come through before the wait.
TEST(WsReadBuffer, SilentRelayAfterFrames) {
    WsReplayScript script =
        make_script(ws_frame(0x82, "a") + ws_frame(0x89, "p") + ws_frame(0x82, "b") +
                        ws_frame(0x82, "cut short").substr(0, 4),
                    {3});
    script.hold_at_end = true;
    auto [beast, ours] = replay_both(script);
    EXPECT_EQ(beast.messages, (std::vector<WsReplayMessage>{{"binary", "a"}, {"binary", "b"}}));
    EXPECT_EQ(beast.messages, ours.messages);
}

// The reader takes plain frames itself (else this would compare Beast with Beast), in
// batches, and still hands Beast whatever comes after them.
TEST(WsReadBuffer, TakesPlainFramesInPlace) {
    std::string frames;
    for (int i = 0; i < 500; ++i) frames += ws_frame(0x82, "frame " + std::to_string(i));
    frames += ws_frame(0x81, "text");
    frames += ws_frame(0x82, "after");
    auto [beast, ours] = replay_both(make_script(frames, {1 << 20}));
    EXPECT_EQ(beast.messages, ours.messages);
    EXPECT_EQ(ours.taken_in_place, 501u);
    ASSERT_EQ(ours.messages.size(), 503u);
    EXPECT_EQ(ours.messages[500], (WsReplayMessage{"text", "text"}));
}

// The fuzz target's script builder over random bytes, as a quick check in every run.
TEST(WsReadBuffer, AgreesWithBeastOnRandomStreams) {
    std::mt19937 random(20261216);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::uint8_t> input(8 + random() % 120);
        for (auto& b : input) b = static_cast<std::uint8_t>(random());
        auto script = replay_script_from(input.data(), input.size());
        expect_same(script, "round " + std::to_string(round));
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace tarnwick
