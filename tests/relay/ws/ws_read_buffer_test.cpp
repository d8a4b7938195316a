// The connection's read buffer below Beast: for every server byte stream, cut into reads of
// any size, the reader delivers exactly what Beast reading on its own delivers (messages,
// their order and kinds, and the final error text), and takes plain binary frames itself.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "simkit/ws_replay.hpp"

namespace tarnwick {
namespace {

using simkit::replay_both;
using simkit::replay_script_from;
using simkit::ws_frame;
using simkit::ws_header;
using simkit::WS_REPLAY_RESPONSE_BYTES;
using simkit::WsReplayMessage;
using simkit::WsReplayScript;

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
    Case(std::string name, std::string frames, std::size_t message_max = DEFAULT_MAX,
         std::vector<WsReplayMessage> expected = {})
        : name(std::move(name)),
          frames(std::move(frames)),
          message_max(message_max),
          expected(std::move(expected)) {}
    std::string name;
    std::string frames;
    std::size_t message_max;
    std::vector<WsReplayMessage> expected;  // checked with one big read; empty: not checked
};

// 64-bit lengths that reach 2^64 with the header added, or have the top bit set.
constexpr std::uint64_t TOP = std::uint64_t{1} << 63;
constexpr std::uint64_t HUGE_LENGTHS[] = {~std::uint64_t{0}, ~std::uint64_t{0} - 9,
                                          ~std::uint64_t{0} - 13, TOP, TOP - 1};

std::vector<Case> huge_length_cases() {
    std::vector<Case> out;
    for (std::uint64_t len : HUGE_LENGTHS) {
        const std::string hex = fmt::format("{:#x}", len);
        const std::string after = ws_frame(0x82, "after") + ws_frame(0x89, "p");
        out.emplace_back("binary of length " + hex,
                         ws_frame(0x82, "a") + ws_header(0x82, len, 127) + after);
        out.emplace_back("masked binary of length " + hex,
                         ws_frame(0x82, "a") + ws_header(0x82, len, 127, true) + after);
        out.emplace_back("text of length " + hex, ws_header(0x81, len, 127) + after);
        out.emplace_back("continuation of length " + hex,
                         ws_frame(0x02, "ab") + ws_header(0x80, len, 127) + after);
        out.emplace_back("Ping of length " + hex, ws_header(0x89, len, 127) + after);
    }
    return out;
}

std::vector<Case> cases() {
    std::vector<Case> out = {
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
        {"64-bit lengths around the size limit",
         ws_frame(0x82, bytes(69999)) + ws_frame(0x82, bytes(70000)) +
             ws_frame(0x82, bytes(70001)) + ws_frame(0x82, "z"),
         70000,
         {{"binary", bytes(69999)}, {"binary", bytes(70000)}}},
        {"frames that fill the read buffer exactly, and one byte more",
         ws_frame(0x82, bytes(ws_detail::WS_FAST_BUFFER_BYTES - 10, 'e')) +
             ws_frame(0x82, bytes(ws_detail::WS_FAST_BUFFER_BYTES - 9, 'f')) + ws_frame(0x82, "g"),
         DEFAULT_MAX,
         {{"binary", bytes(ws_detail::WS_FAST_BUFFER_BYTES - 10, 'e')},
          {"binary", bytes(ws_detail::WS_FAST_BUFFER_BYTES - 9, 'f')},
          {"binary", "g"}}},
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
    for (auto& c : huge_length_cases()) out.push_back(std::move(c));
    return out;
}

TEST(WsReadBuffer, AgreesWithBeastOnEveryCase) {
    for (const auto& c : cases()) {
        for (const auto& cuts : CUTS) {
            // Byte-by-byte reads of the big frames add time, not cases.
            if (cuts[0] == 1 && c.frames.size() > 4096) continue;
            WsReplayScript script = make_script(c.frames, cuts, c.message_max);
            std::string label = c.name + ", cuts " + std::to_string(cuts[0]);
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

// A length whose sum with the header wraps must still reach Beast, which fails the frame
// at once, while the relay keeps the connection open: no silent stall.
TEST(WsReadBuffer, HugeLengthFailsWhileTheRelayStaysOpen) {
    for (std::uint64_t len : HUGE_LENGTHS) {
        for (std::size_t cut : {std::size_t{1}, std::size_t{4096}}) {
            WsReplayScript script =
                make_script(ws_frame(0x82, "a") + ws_header(0x82, len, 127), {cut});
            script.hold_at_end = true;
            auto [beast, ours] = replay_both(script);
            ASSERT_EQ(beast.messages.size(), 2u);
            EXPECT_EQ(beast.messages[1].kind, "failed");
            EXPECT_EQ(beast.messages, ours.messages)
                << fmt::format("length {:#x}, cut {}", len, cut)
                << "\n  ours: " << show(ours.messages);
        }
    }
}

// A transport that always has bytes and counts the reads asked of it with no room: such a
// read completes at once with nothing, so a loop around it would spin.
class EndlessStream {
  public:
    using executor_type = boost::asio::any_io_executor;
    EndlessStream(executor_type executor, std::string pattern)
        : executor_(std::move(executor)), pattern_(std::move(pattern)) {}
    executor_type get_executor() const { return executor_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, buffers](auto handler) {
                const std::size_t room = boost::asio::buffer_size(buffers);
                if (room == 0) ++empty_reads;
                std::string chunk(std::min<std::size_t>(room, 4096), '\0');
                for (auto& c : chunk) c = pattern_[at_++ % pattern_.size()];
                const std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(chunk));
                boost::asio::post(executor_, [handler = std::move(handler), n]() mutable {
                    std::move(handler)(boost::system::error_code{}, n);
                });
            },
            token);
    }

    std::size_t empty_reads = 0;

  private:
    executor_type executor_;
    std::string pattern_;
    std::size_t at_ = 0;
};

boost::asio::awaitable<void> fill_times(ws_detail::WsFastStream<EndlessStream>* layer, int times) {
    for (int i = 0; i < times; ++i) co_await layer->fill();
}

// Filling a buffer nobody takes from ends in an error for the reader to meet, never in a
// read of zero bytes.
TEST(WsReadBuffer, FullBufferWithoutProgressFails) {
    boost::asio::io_context io;
    // Plain frames of 100 bytes: the buffer's end cuts one short.
    ws_detail::WsFastStream<EndlessStream> layer(io.get_executor(), ws_frame(0x82, bytes(98)));
    layer.start_frames();
    const int fills = 2 * ws_detail::WS_FAST_BUFFER_BYTES / 4096;
    boost::asio::co_spawn(io, fill_times(&layer, fills), boost::asio::detached);
    io.run();
    EXPECT_EQ(layer.next_layer().empty_reads, 0u);
    std::size_t taken = 0;
    while (layer.take_plain(DEFAULT_MAX)) ++taken;
    EXPECT_EQ(taken, ws_detail::WS_FAST_BUFFER_BYTES / 100);
    // The frame cut short by the full buffer goes to Beast, which meets the error.
    EXPECT_EQ(layer.head(DEFAULT_MAX), ws_detail::WsHead::Beast);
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
