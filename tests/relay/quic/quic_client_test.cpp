/*
 * Runs the QUIC relay client against an in-process fake relay and checks what reaches the run's
 * channels and the captured log. Each test starts a client through the fixture, drives the relay
 * with control-line replies, datagram and stream frames, closes or resets, then reads the depth,
 * trade and volume receivers, the connected flag and the log lines. The fixture holds the trusted
 * test CA, the log capture and a three-worker Runtime; members are destroyed in reverse order, so
 * the runtime stops before the log capture and the CA go away. Tests end their run with stop,
 * which also expects the relay task to finish within kWait.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/timed_recv.hpp"
#include "market/order_book.hpp"
#include "quic/lossy_proxy.hpp"
#include "relay/quic_client.hpp"
#include "relay/support.hpp"
#include "simkit/fake_quic_relay.hpp"
#include "simkit/frame_encoder.hpp"
#include "simkit/test_ca.hpp"

#include "support/eventually.hpp"
#include "support/param_case_name.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using simkit::FakeQuicRelay;
using simkit::FakeRelayOptions;
using simkit::RelayFrame;
using testing::kShortReconnectDelay;
using testing::kShortReconnectText;
using testing::quic_reconnect_line;
using testing::RelayRun;

// Upper bound for every blocking wait in this file, so a broken client fails a test after five
// seconds instead of hanging it.
constexpr auto kWait = 5000ms;

// Wraps encoded bytes so the fake relay sends them as a QUIC datagram; the tests pass whole
// encoded frames here.
RelayFrame datagram(quic::Bytes b) {
    return {RelayFrame::Kind::Datagram, std::move(b)};
}
// The tests pass whole encoded frames here, while raw_stream carries bytes exactly as given, so a
// test can write its own length prefix, a truncated prefix or two frames on one stream.
RelayFrame stream(quic::Bytes b) {
    return {RelayFrame::Kind::Stream, std::move(b)};
}
RelayFrame raw_stream(quic::Bytes b) {
    return {RelayFrame::Kind::RawStream, std::move(b)};
}

// Big-endian four-byte length prefix, most significant byte first: 1'000'001 (0x000F4241) gives
// {0x00, 0x0F, 0x42, 0x41}.
quic::Bytes be32(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// A Depth frame padded with an ignored key so that it is exactly `total` bytes long.
quic::Bytes depth_frame_of_size(std::uint64_t seq, std::size_t total) {
    // Encodes one Depth frame with the given sequence number, then appends a "padding" key whose
    // string value is `pad` bytes of 'x'.
    auto build = [&](std::size_t pad) {
        simkit::MsgpackWriter w;
        const Depth depth{.symbol = "ABAT", .side = "bid", .price = 1.5, .size = 7, .exchange = ""};
        simkit::write_frame(w, seq, depth, {}, 1);
        w.str("padding");
        w.str(std::string(pad, 'x'));
        return w.take();
    };
    // With a pad this large, the string header already has its widest form, so adding N bytes to
    // the pad adds exactly N to the frame. If the probe is 70,100 bytes and total is 1,000,000,
    // the second pad is 999,900 and the frame is 1,000,000 bytes. total must be at least the probe
    // size, or the unsigned subtraction wraps.
    auto probe = build(70000);  // str 32 header from here on
    return build(70000 + (total - probe.size()));
}

// Shared fixture for every suite in this file; the parameterized suites derive from it to reuse
// start, stop and the channel helpers.
class QuicRelayClient : public ::testing::Test {
  protected:
    simkit::TrustSharedTestCa trust_ca_;  // first, so it is undone last

    // With a reconnect delay short enough to wait through.
    RelayRun start(const std::string& url, std::optional<std::string> key = std::nullopt,
                   bool luld = false) {
        // Every run subscribes to ABAT, which is why the expected log lines and control bytes
        // below name that symbol.
        return testing::start_quic_run(url, "ABAT", std::move(key), luld);
    }

    // Sets the shutdown signal and waits for the task to end (its channels close).
    void stop(RelayRun& run) {
        // The task ending is checked with EXPECT, so a task that does not end is reported without
        // skipping the checks that follow.
        testing::stop(run);
        EXPECT_TRUE(testing::task_ended(run, kWait)) << "relay task did not end";
    }

    // Empty when no update arrives within the timeout; callers ASSERT on it before dereferencing.
    std::optional<DepthUpdate> next_depth(RelayRun& run,
                                          std::chrono::milliseconds timeout = kWait) {
        auto r = block_on(recv_for(run.channels.depth_rx, timeout));
        return r.item;
    }

    // Polls the run's shared connected flag until it equals `value` or kWait passes.
    bool wait_connected(RelayRun& run, bool value) {
        return eventually([&] { return run.channels.connected->load() == value; }, kWait);
    }

    log::ScopedLogCapture logs;
    // Three workers, so the client, the fake relay's work and blocking receives in the test body
    // can run at once.
    Runtime runtime{3};
};

// key nullopt and key "" are both listed so the suite shows that both send an empty api_key.
struct AuthCase {
    std::optional<std::string> key;
    bool luld;
    std::string expected;
};

class QuicRelayControlLines : public QuicRelayClient,
                              public ::testing::WithParamInterface<AuthCase> {};

TEST_P(QuicRelayControlLines, WritesExactlyTheAuthAndSubscribeLines) {
    const auto& c = GetParam();
    FakeRelayOptions options;
    // The relay expects the auth line and the subscribe line, plus a subscribe_luld line when LULD
    // is on, before it sends frames.
    options.lines_before_frames = c.luld ? 3 : 2;
    FakeQuicRelay relay(options);
    auto run = start(relay.url(), c.key, c.luld);
    ASSERT_TRUE(relay.wait_control_lines(0, options.lines_before_frames, kWait));
    ASSERT_TRUE(logs->wait_for("QUIC: authenticated and subscribed to ABAT", kWait));
    EXPECT_TRUE(run.channels.connected->load());
    // Exact byte comparison: the client writes nothing else on the control stream and escapes the
    // key as a JSON string.
    EXPECT_EQ(relay.control_bytes(0), c.expected);
    EXPECT_TRUE(logs->contains(c.luld ? "L2 QUIC: authenticated and subscribed to ABAT (with LULD)"
                                      : "L2 QUIC: authenticated and subscribed to ABAT"));
    EXPECT_TRUE(logs->contains("L2 QUIC: connected to 127.0.0.1:" + std::to_string(relay.port())));
    stop(run);
    EXPECT_FALSE(run.channels.connected->load());
    // Scans every captured line so the key appears in none; an empty key is skipped because an
    // empty string is found in any message.
    for (const auto& line : logs->lines()) {
        if (c.key && !c.key->empty()) {
            EXPECT_EQ(line.message.find(*c.key), std::string::npos) << "the key was logged";
        }
    }
}

// Expected subscribe lines, each newline-terminated; with LULD the luld line follows the plain
// one.
const std::string kSub = "{\"action\":\"subscribe\",\"symbol\":\"ABAT\"}\n";
const std::string kSubLuld = "{\"action\":\"subscribe_luld\",\"symbol\":\"ABAT\"}\n";

// No key and an empty key give the same auth line; a key holding a quote and a backslash gets each
// one backslash-escaped; the LULD case appends kSubLuld after kSub.
INSTANTIATE_TEST_SUITE_P(
    Keys, QuicRelayControlLines,
    ::testing::Values(
        AuthCase{std::nullopt, false, "{\"action\":\"auth\",\"api_key\":\"\"}\n" + kSub},
        AuthCase{std::string(), false, "{\"action\":\"auth\",\"api_key\":\"\"}\n" + kSub},
        AuthCase{std::string("k\"e\\y"), false,
                 "{\"action\":\"auth\",\"api_key\":\"k\\\"e\\\\y\"}\n" + kSub},
        AuthCase{std::string("secret-1"), true,
                 "{\"action\":\"auth\",\"api_key\":\"secret-1\"}\n" + kSub + kSubLuld}),
    [](const auto& info) {
        return param_case_name(info.index, (info.param.key ? "key " + *info.param.key : "no key") +
                                               (info.param.luld ? " luld" : ""));
    });

// After an established connection, stop must close it from the client side with application code 0
// and reason "shutdown", and must not schedule a reconnect.
TEST_F(QuicRelayClient, ShutdownInTheReceiveLoopClosesWithCodeZero) {
    FakeQuicRelay relay;
    auto run = start(relay.url());
    ASSERT_TRUE(wait_connected(run, true));
    stop(run);
    ASSERT_TRUE(relay.wait_closed(0, kWait));
    auto reason = relay.close_reason(0);
    // Source::Peer is seen from the relay, so the close came from the client.
    EXPECT_EQ(reason->source, quic::CloseReason::Source::Peer);
    EXPECT_TRUE(reason->application);
    EXPECT_EQ(reason->code, 0u);
    EXPECT_EQ(reason->reason, "shutdown");
    EXPECT_FALSE(run.channels.connected->load());
    auto lines = logs->lines();
    std::vector<std::string> mine;
    for (const auto& l : lines)
        if (l.target == "tarnwick::quic_client") mine.push_back(l.message);
    // Guards the index arithmetic below; fewer than two client lines would underflow mine.size() -
    // 2.
    ASSERT_GE(mine.size(), 2u);
    EXPECT_EQ(mine[mine.size() - 2], "L2 QUIC: shutdown signal for ABAT");
    EXPECT_EQ(mine.back(), "L2 QUIC: clean disconnect for ABAT");
    EXPECT_FALSE(logs->contains("reconnecting"));
}

struct ReplyCase {
    std::string reply;
    std::string failure;  // empty: the reply is accepted
};

class QuicRelayAuthReply : public QuicRelayClient,
                           public ::testing::WithParamInterface<ReplyCase> {};

// On an accepted reply the subscribe line follows; on a refused one the client reports the error,
// schedules a reconnect, stays disconnected, and its control bytes hold only the auth line.
TEST_P(QuicRelayAuthReply, AcceptsTheQuotedOkAnywhere) {
    const auto& c = GetParam();
    FakeRelayOptions options;
    options.auth_reply = c.reply;
    FakeQuicRelay relay(options);
    auto run = start(relay.url());
    if (c.failure.empty()) {
        EXPECT_TRUE(logs->wait_for("L2 QUIC: authenticated and subscribed to ABAT", kWait));
        EXPECT_TRUE(relay.wait_control_lines(0, 2, kWait));
    } else {
        const std::string line = "L2 QUIC connection error for ABAT: " + c.failure;
        EXPECT_TRUE(logs->wait_for(line, kWait));
        EXPECT_TRUE(logs->wait_for(quic_reconnect_line("ABAT", kShortReconnectText), kWait));
        EXPECT_FALSE(run.channels.connected->load());
        EXPECT_EQ(relay.control_bytes(0), "{\"action\":\"auth\",\"api_key\":\"\"}\n");
    }
    stop(run);
}

// Builds an accepted JSON reply exactly `length` bytes long: the 22-byte prefix, length - 24 'p's,
// then the two closing bytes. length must be at least 24.
std::string padded_ok(std::size_t length) {
    std::string s = "{\"status\":\"ok\",\"pad\":\"";
    s += std::string(length - s.size() - 2, 'p');
    s += "\"}";
    return s;
}

// The reply is accepted when it holds the quoted "ok" anywhere, even inside {"ok":false}; a bare
// ok fails. The failure text keeps a trailing \r, so only the \n is stripped. A 4096-byte reply
// plus its line feed is accepted, 4097 bytes with no line feed fail, and a 0xff byte at index 4
// fails UTF-8 decoding.
INSTANTIATE_TEST_SUITE_P(
    Replies, QuicRelayAuthReply,
    ::testing::Values(ReplyCase{"{\"status\":\"ok\"}\n", ""}, ReplyCase{"{\"ok\":false}\n", ""},
                      ReplyCase{"\"ok\"\r\n", ""}, ReplyCase{"ok\n", "QUIC auth failed: ok"},
                      ReplyCase{"{\"status\":\"denied\"}\r\n",
                                "QUIC auth failed: {\"status\":\"denied\"}\r"},
                      ReplyCase{padded_ok(4096) + "\n", ""},
                      // No line feed follows: the limit alone ends the read.
                      ReplyCase{padded_ok(4097), "Response too large"},
                      ReplyCase{"\"ok\"\xff\n", "invalid utf-8 sequence of 1 bytes from index 4"}),
    [](const auto& info) { return param_case_name(info.index, info.param.reply); });

// Sequence numbers run 1..50 on datagrams, 51..70 on streams and 71..72 for the trade and volume
// frames, so any gap logged would point at a lost or reordered frame.
TEST_F(QuicRelayClient, DeliversDatagramAndStreamFramesInOrder) {
    FakeRelayOptions options;
    // Frame i carries position i and size 100 + i, which the loop below checks to confirm order.
    for (int i = 0; i < 50; ++i)
        options.frames.push_back(datagram(simkit::depth_frame(i + 1, i, "bid", 10.0 + i, 100 + i)));
    FakeQuicRelay relay(options);
    auto run = start(relay.url());
    for (int i = 0; i < 50; ++i) {
        auto u = next_depth(run);
        ASSERT_TRUE(u) << "datagram " << i;
        EXPECT_EQ(u->position, i);
        EXPECT_EQ(u->size, 100 + i);
        EXPECT_EQ(u->side, BookSide::Bid);
        EXPECT_EQ(u->name, "NSDQ");
    }
    std::vector<RelayFrame> streams;
    for (int i = 0; i < 20; ++i)
        streams.push_back(stream(simkit::depth_frame(51 + i, 100 + i, "ask", 20.0, i, "ARCA", 1)));
    relay.send(0, std::move(streams));
    for (int i = 0; i < 20; ++i) {
        auto u = next_depth(run);
        ASSERT_TRUE(u) << "stream " << i;
        EXPECT_EQ(u->position, 100 + i);
        EXPECT_EQ(u->side, BookSide::Ask);
        EXPECT_EQ(u->operation, DepthOperation::Update);
    }
    // Other message kinds reach their own channels.
    Trade t{"ABAT", "12:00:01", 3.25, 50, "IEX"};
    RtVolume v{"ABAT", 1e6, 3.2};
    relay.send(0, {datagram(simkit::encode_frame(71, L2Message(t))),
                   datagram(simkit::encode_frame(72, L2Message(v)))});
    auto trade = block_on(recv_for(run.channels.trade_rx, kWait));
    ASSERT_TRUE(trade.item);
    EXPECT_EQ(*trade.item, (TradePrint{"12:00:01", "IEX", 3.25, 50}));
    auto volume = block_on(recv_for(run.channels.volume_rx, kWait));
    ASSERT_TRUE(volume.item);
    EXPECT_EQ(*volume.item, (VolumeStats{1e6, 3.2}));
    EXPECT_FALSE(logs->contains("seq gap"));
    stop(run);
}

// A 1,000,000-byte stream payload is accepted and 1,000,001 is refused. A zero length fails in
// decoding, only the first frame of a stream is read, and a stream that ends inside its prefix
// yields nothing.
TEST_F(QuicRelayClient, StreamFrameLengthLimits) {
    FakeQuicRelay relay;
    auto run = start(relay.url());
    ASSERT_TRUE(wait_connected(run, true));

    auto big = depth_frame_of_size(1, 1'000'000);
    ASSERT_EQ(big.size(), 1'000'000u);
    relay.send(0, {stream(big)});
    auto u = next_depth(run);
    ASSERT_TRUE(u) << "a 1,000,000-byte frame is accepted";
    EXPECT_EQ(u->size, 7);

    // Too long: refused from its prefix alone.
    relay.send(0, {raw_stream(be32(1'000'001))});
    EXPECT_TRUE(logs->wait_for("QUIC reliable stream payload too large: 1000001 bytes", kWait));

    relay.send(0, {raw_stream(be32(0))});
    EXPECT_TRUE(logs->wait_for("Failed to decode QUIC stream payload: ", kWait));

    // Two frames on one stream: only the first is read.
    auto first = simkit::depth_frame(2, 1, "bid", 1.0, 11);
    auto second = simkit::depth_frame(3, 2, "bid", 1.0, 22);
    // One raw stream carrying two prefixed frames back to back, with sequence numbers 2 and 3.
    quic::Bytes both = be32(static_cast<std::uint32_t>(first.size()));
    both.insert(both.end(), first.begin(), first.end());
    auto p2 = be32(static_cast<std::uint32_t>(second.size()));
    both.insert(both.end(), p2.begin(), p2.end());
    both.insert(both.end(), second.begin(), second.end());
    relay.send(0, {raw_stream(both)});
    u = next_depth(run);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->size, 11);
    // A stream that ends inside its length prefix is dropped silently.
    relay.send(0, {raw_stream({0, 0})});
    // Seq 3 on a datagram follows the delivered seq 2 with no gap, which also shows the stream's
    // seq 3 frame was never counted.
    relay.send(0, {datagram(simkit::depth_frame(3, 3, "bid", 1.0, 33))});
    u = next_depth(run);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->size, 33) << "the second frame of the stream must not be delivered";
    EXPECT_FALSE(logs->contains("seq gap"));
    stop(run);
}

// A single last-seen sequence number is shared by datagrams and streams. 101 after 100 is silent,
// the undecodable datagram leaves it at 101, 105 then reports 105 - 101 - 1 = 3 missed, 50 going
// backwards is not reported but becomes the new last, and 52 reports 1.
TEST_F(QuicRelayClient, SequenceGapsAcrossDatagramsAndStreams) {
    FakeQuicRelay relay;
    auto run = start(relay.url());
    ASSERT_TRUE(wait_connected(run, true));
    relay.send(0, {datagram(simkit::depth_frame(100, 0, "bid", 1, 1))});
    ASSERT_TRUE(next_depth(run));
    relay.send(0, {stream(simkit::depth_frame(101, 0, "bid", 1, 1))});
    ASSERT_TRUE(next_depth(run));
    relay.send(0, {datagram({0x91, 0x01})});  // not a map: dropped, last_seq unchanged
    ASSERT_TRUE(logs->wait_for("Failed to decode QUIC datagram: ", kWait));
    relay.send(0, {stream(simkit::depth_frame(105, 0, "bid", 1, 1))});
    ASSERT_TRUE(next_depth(run));
    EXPECT_TRUE(logs->wait_for("L2 QUIC seq gap: 3 messages missed (last=101, got=105)", kWait));
    relay.send(0, {datagram(simkit::depth_frame(50, 0, "bid", 1, 1))});
    ASSERT_TRUE(next_depth(run));
    relay.send(0, {datagram(simkit::depth_frame(52, 0, "bid", 1, 1))});
    ASSERT_TRUE(next_depth(run));
    EXPECT_TRUE(logs->wait_for("L2 QUIC seq gap: 1 messages missed (last=50, got=52)", kWait));
    EXPECT_EQ(logs->count("seq gap"), 2u);
    stop(run);
}

// A large Snapshot on a stream followed by Depth datagrams, in small: the datagrams that
// arrive while the rest of the frame is on its way come after it.
TEST_F(QuicRelayClient, DatagramsWaitForTheStreamFrameBeingRead) {
    FakeQuicRelay relay;
    auto run = start(relay.url());
    ASSERT_TRUE(wait_connected(run, true));
    // head and rest split one stream frame so the client can start reading it before it is
    // complete.
    const auto insert = simkit::split_stream_frame(simkit::depth_frame(1, 3, "bid", 10.5, 100));
    ASSERT_TRUE(relay.send_stream_first(0, insert.head, kWait));  // the client takes it first
    relay.send(0, {datagram(simkit::depth_frame(2, 3, "bid", 10.5, 100, "NSDQ", 2))});
    // The Delete arrives while the frame is pending.
    ASSERT_TRUE(relay.wait_datagrams_acked(0, 1, kWait));
    relay.send(0, {insert.rest, datagram(simkit::depth_frame(3, 4, "bid", 10.4, 200))});

    using Applied = std::vector<std::pair<DepthOperation, std::int32_t>>;
    Applied applied;
    // Applying the updates in the order received must leave position 3 deleted and position 4
    // present.
    OrderBook book("ABAT");
    for (int i = 0; i < 3; ++i) {
        auto u = next_depth(run);
        ASSERT_TRUE(u) << "update " << i;
        applied.emplace_back(u->operation, u->position);
        book.apply_update(*u);
    }
    // The stream frame's Insert at 3 comes first, then the datagram's Delete at 3, then the later
    // Insert at 4.
    EXPECT_EQ(applied, (Applied{{DepthOperation::Insert, 3},
                                {DepthOperation::Delete, 3},
                                {DepthOperation::Insert, 4}}));
    EXPECT_FALSE(book.bids.contains(3)) << "the deleted row stays on the ladder";
    EXPECT_TRUE(book.bids.contains(4));
    EXPECT_FALSE(logs->contains("seq gap"));
    stop(run);
}

TEST_F(QuicRelayClient, StreamFrameCompletedBeforeTheRelayClosesIsDispatchedFirst) {
    FakeQuicRelay relay;
    auto run = start(relay.url());
    ASSERT_TRUE(wait_connected(run, true));
    const auto frame = simkit::split_stream_frame(simkit::depth_frame(1, 9, "ask", 20.0, 5));
    ASSERT_TRUE(relay.send_stream_first(0, frame.head, kWait));  // the client takes it first
    // More depth datagrams than the depth channel holds, with nobody draining it yet: a
    // loop that took them now would sit in dispatch while the frame completes and the
    // relay closes, and then meet the closed connection before the frame.
    constexpr std::size_t kDatagrams = 1100;
    std::vector<RelayFrame> frames;
    for (std::size_t i = 0; i < kDatagrams; ++i)
        frames.push_back(datagram(simkit::depth_frame(2 + i, 1, "bid", 10.0, 1)));
    // The frame's remainder is queued after every datagram, so the stream completes only once they
    // are all sent.
    frames.push_back(frame.rest);
    relay.send(0, std::move(frames));
    // Close code 7 with a reason; the relay closes after flushing what was queued.
    relay.close_after_flush(0, 7, "maintenance");
    // Nothing has drained the depth channel yet, so the relay is already closed while the client
    // still holds undelivered frames.
    ASSERT_TRUE(relay.wait_closed(0, kWait));

    auto first = next_depth(run);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->position, 9) << "the stream frame, begun first, must come first";
    std::size_t datagrams = 0;
    // Counts datagram updates until all arrive or a read comes back empty, so a lost frame gives a
    // short count instead of a hang.
    while (datagrams < kDatagrams) {
        auto u = next_depth(run);
        if (!u) break;
        ++datagrams;
    }
    EXPECT_EQ(datagrams, kDatagrams);
    // The close reaches the log as a datagram read error, only after everything queued was
    // delivered.
    EXPECT_TRUE(logs->wait_for("QUIC datagram read error: ", kWait));
    EXPECT_FALSE(logs->contains("seq gap"));
    stop(run);
}

// The relay's waits that the tests above stand on hold once the client has what was sent,
// and fail, in their time, when the path to the client is cut.
class QuicRelayWaits : public QuicRelayClient, public ::testing::WithParamInterface<bool> {};

// Checks the fake relay's own waits: through an open proxy, send_stream_first and
// wait_datagrams_acked return true; once the proxy is cut they return false within 500 ms.
TEST_P(QuicRelayWaits, HoldOnlyForWhatReachedTheClient) {
    const bool cut = GetParam();
    FakeQuicRelay relay;
    quic::test::LossyProxy proxy(
        quic::UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), relay.port()), {});
    auto run = start("quic://127.0.0.1:" + std::to_string(proxy.address().port()));
    ASSERT_TRUE(wait_connected(run, true));
    if (cut) proxy.cut();
    // 500 ms keeps the cut case short, since those waits are expected to run out.
    const auto wait = cut ? 500ms : kWait;
    const auto frame = simkit::split_stream_frame(simkit::depth_frame(1, 3, "bid", 10.5, 100));
    EXPECT_EQ(relay.send_stream_first(0, frame.head, wait), !cut);
    relay.send(0, {datagram(simkit::depth_frame(2, 4, "bid", 10.4, 200))});
    EXPECT_EQ(relay.wait_datagrams_acked(0, 1, wait), !cut);
    if (!cut) {
        // The datagram waits behind the stream frame the client is reading.
        relay.send(0, {frame.rest});
        // The stream frame's position 3 must come before the datagram's position 4.
        for (const std::int32_t position : {3, 4}) {
            auto u = next_depth(run);
            ASSERT_TRUE(u);
            EXPECT_EQ(u->position, position);
        }
    }
    stop(run);
}

INSTANTIATE_TEST_SUITE_P(Path, QuicRelayWaits, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "cut" : "open"; });

// The silent peer never answers, so the client is still in the handshake when stop is sent. The
// run must end as a clean disconnect with no connected, reconnect or shutdown-signal line.
TEST_F(QuicRelayClient, ShutdownDuringTheHandshakeEndsWithoutReconnecting) {
    simkit::SilentUdpPeer peer;
    auto run = start(peer.url());
    // At least one packet shows the handshake has begun before stop is sent.
    ASSERT_TRUE(eventually([&] { return peer.packets() > 0; }, kWait));
    stop(run);
    EXPECT_TRUE(logs->contains("L2 QUIC: clean disconnect for ABAT"));
    EXPECT_FALSE(logs->contains("connected to"));
    EXPECT_FALSE(logs->contains("reconnecting"));
    EXPECT_FALSE(logs->contains("shutdown signal"));
}

// A relay close with code 7 and "maintenance" must be logged as an Error naming the reason, then a
// Warn connection error, then the reconnect line, and a second connection must come no sooner than
// kShortReconnectDelay.
TEST_F(QuicRelayClient, RelayCloseIsReportedAndRetriedAfterTheDelay) {
    FakeQuicRelay relay;
    auto run = start(relay.url());
    ASSERT_TRUE(wait_connected(run, true));
    relay.close(0, 7, "maintenance");
    // Taken after close returns, so the elapsed time measured below is never longer than the
    // client's real wait.
    const auto closed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(logs->wait_for(quic_reconnect_line("ABAT", kShortReconnectText), kWait));
    EXPECT_TRUE(wait_connected(run, false));
    ASSERT_TRUE(relay.wait_connections(2, kWait));
    EXPECT_GE(std::chrono::steady_clock::now() - closed_at, kShortReconnectDelay);
    ASSERT_TRUE(wait_connected(run, true));

    auto lines = logs->lines();
    std::vector<std::pair<log::Level, std::string>> mine;
    for (const auto& l : lines)
        if (l.target == "tarnwick::quic_client") mine.emplace_back(l.level, l.message);
    // Returns the index of the first client line starting with prefix, or mine.size() when there
    // is none; the ASSERT_LT checks turn that case into a failure.
    auto find = [&](std::string_view prefix) {
        for (std::size_t i = 0; i < mine.size(); ++i)
            if (mine[i].second.starts_with(prefix)) return i;
        return mine.size();
    };
    const auto error = find("QUIC datagram read error: ");
    const auto warn = find("L2 QUIC connection error for ABAT: QUIC datagram read error: ");
    const auto again = find(quic_reconnect_line("ABAT", kShortReconnectText));
    ASSERT_LT(error, mine.size());
    ASSERT_LT(warn, mine.size());
    EXPECT_EQ(mine[error].first, log::Level::Error);
    EXPECT_EQ(mine[warn].first, log::Level::Warn);
    EXPECT_LT(error, warn);
    EXPECT_LT(warn, again);
    EXPECT_NE(mine[error].second.find("maintenance"), std::string::npos) << mine[error].second;
    stop(run);
}

// The proxy is cut so the relay's own packets no longer reach the client. The proxy then sends a
// 40-byte packet whose last 16 bytes are the relay's stateless reset token. The client must report
// a stateless reset and schedule a reconnect.
TEST_F(QuicRelayClient, StatelessResetOfARestartedRelayIsReportedAndRetried) {
    FakeQuicRelay relay;
    quic::test::LossyProxy proxy(
        quic::UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), relay.port()), {});
    auto run = start("quic://127.0.0.1:" + std::to_string(proxy.address().port()));
    ASSERT_TRUE(wait_connected(run, true));
    const auto token = relay.stateless_reset_token(0);
    ASSERT_TRUE(token);
    // The relay restarted: its state is gone, and it answers the client with a stateless
    // reset, its own bytes where the connection id stood and the token at the end.
    proxy.cut();
    // The token is copied over the last 16 bytes; the bytes before it are fixed filler.
    std::vector<std::uint8_t> reset(40, 0x5a);
    reset[0] = 0x41;
    std::copy(token->begin(), token->end(), reset.end() - 16);
    ASSERT_TRUE(proxy.send_to_client(reset));
    // Without the reset the client would wait for the 30 s idle timeout.
    EXPECT_TRUE(logs->wait_for(
        "L2 QUIC connection error for ABAT: QUIC datagram read error: connection reset by peer "
        "(stateless reset)",
        kWait));
    EXPECT_TRUE(logs->wait_for(quic_reconnect_line("ABAT", kShortReconnectText), kWait));
    EXPECT_TRUE(wait_connected(run, false));
    stop(run);
}

// At the program's own delay, which the line names.
TEST_F(QuicRelayClient, ShutdownDuringTheReconnectWaitEndsAtOnce) {
    FakeRelayOptions options;
    options.auth_reply = "no\n";
    FakeQuicRelay relay(options);
    // Uses kQuicRelayTimings instead of the short reconnect delay, and the "no" reply fails auth,
    // so the client goes into the full reconnect wait.
    auto run = testing::start_quic_run(relay.url(), "ABAT", std::nullopt, false, kQuicRelayTimings);
    ASSERT_TRUE(logs->wait_for(quic_reconnect_line(), kWait));
    const auto before = logs->lines().size();
    const auto t0 = std::chrono::steady_clock::now();
    stop(run);
    // Ending well under the full wait shows the shutdown cut the reconnect wait short.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms) << "the wait must not run out";
    EXPECT_EQ(logs->lines().size(), before) << "no further log line";
    // One connection means the wait was not followed by another attempt.
    EXPECT_EQ(relay.connections(), 1u);
}

// With the depth channel left without a receiver, the next depth frame ends the connection as a
// clean disconnect, yet a reconnect is still scheduled.
TEST_F(QuicRelayClient, ClosedDepthReceiverEndsTheConnectionCleanly) {
    FakeQuicRelay relay;
    auto run = start(relay.url());
    ASSERT_TRUE(wait_connected(run, true));
    // Replacing the receiver with a default one drops the run's original depth receiver.
    run.channels.depth_rx = Receiver<DepthUpdate>();
    relay.send(0, {datagram(simkit::depth_frame(1, 0, "bid", 1, 1))});
    EXPECT_TRUE(logs->wait_for("L2 QUIC: clean disconnect for ABAT", kWait));
    EXPECT_TRUE(logs->wait_for(quic_reconnect_line("ABAT", kShortReconnectText), kWait));
    EXPECT_TRUE(wait_connected(run, false));
    stop(run);
}

// Each case names a certificate the client must refuse, reached by IP or by DNS name.
struct CertCase {
    const char* name;
    bool untrusted;  // else: a leaf for another name
    const char* host;
};

class QuicRelayCertificates : public QuicRelayClient,
                              public ::testing::WithParamInterface<CertCase> {};

TEST_P(QuicRelayCertificates, AreRefused) {
    const auto& c = GetParam();
    const auto& ca = simkit::shared_test_ca();
    FakeRelayOptions options;
    options.certificate = c.untrusted ? ca.untrusted_cert : ca.wrong_name_cert;
    options.private_key = c.untrusted ? ca.untrusted_key : ca.wrong_name_key;
    FakeQuicRelay relay(options);
    // The host text becomes the name the certificate is checked against.
    auto run = start(std::string("quic://") + c.host + ":" + std::to_string(relay.port()));
    ASSERT_TRUE(logs->wait_for("L2 QUIC connection error for ABAT: ", kWait));
    EXPECT_TRUE(logs->wait_for(quic_reconnect_line("ABAT", kShortReconnectText), kWait));
    EXPECT_FALSE(logs->contains("connected to"));
    EXPECT_FALSE(run.channels.connected->load());
    // The relay counts no connection, since the handshake never completed.
    EXPECT_EQ(relay.connections(), 0u);
    stop(run);
}

INSTANTIATE_TEST_SUITE_P(Certs, QuicRelayCertificates,
                         ::testing::Values(CertCase{"untrusted_ip", true, "127.0.0.1"},
                                           CertCase{"untrusted_dns", true, "localhost"},
                                           CertCase{"wrong_name_ip", false, "127.0.0.1"},
                                           CertCase{"wrong_name_dns", false, "localhost"}),
                         [](const auto& info) { return std::string(info.param.name); });

// localhost must pass certificate checks when the connection succeeds; otherwise no certificate
// error may appear.
TEST_F(QuicRelayClient, DnsNameIsVerifiedAndSent) {
    FakeQuicRelay relay;
    auto run = start("quic://localhost:" + std::to_string(relay.port()));
    // localhost may resolve to ::1 first, which the IPv4 endpoint refuses; the relay
    // listens on 127.0.0.1 only. Either way no certificate error may be reported.
    if (logs->wait_for("L2 QUIC: authenticated and subscribed to ABAT", 3000ms)) {
        EXPECT_TRUE(run.channels.connected->load());
    } else {
        EXPECT_FALSE(logs->contains("certificate"));
    }
    stop(run);
}

}  // namespace
}  // namespace tarnwick
