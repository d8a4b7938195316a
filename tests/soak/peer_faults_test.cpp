// Peers that misbehave mid-stream: a QUIC relay that stops reading its control stream,
// and a gateway that drops the connection while it streams.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "ibkr/ibkr_client.hpp"
#include "relay/quic_client.hpp"
#include "simkit/fake_gateway.hpp"
#include "simkit/frame_encoder.hpp"
#include "simkit/test_ca.hpp"
#include "soak/feed_sink.hpp"
#include "soak/soak_relay.hpp"
#include "support/log_capture.hpp"

namespace tarnwick::soak {
namespace {


// Drives the L2 QUIC relay client and the IBKR gateway client against peers that stop cooperating,
// and checks that a shutdown or a drop still ends every task and channel. The fixture trusts the
// shared test CA, captures logs and runs a three-thread runtime. start() hands a fresh shutdown
// receiver to spawn_quic_relay_client and the feed receivers to a FeedSink, and
// stop_and_wait_end() fires the signal and waits for the task and forwarders to end. Members are
// destroyed in reverse order, so the sink goes first and the CA trust last. The gateway test
// repeats five runs on one runtime, each against its own fake gateway.
class QuietControlStream : public ::testing::Test {
  protected:
    simkit::TrustSharedTestCa trust_ca_;  // first, so it is undone last

    void start(const SoakQuicRelay& relay) {
        auto [tx, rx] = make_shutdown_signal();
        stop_ = std::move(tx);
        // No key is passed (std::nullopt); the client task gets the receiver, and the fixture
        // keeps the sender in stop_.
        channels_ = spawn_quic_relay_client(relay.url(), "ABAT", std::nullopt, true, std::move(rx));
        // The sink takes both feed receivers, so after this only channels_.connected and
        // channels_.status_rx are read here.
        sink_.start(std::move(channels_.depth_rx), std::move(channels_.trade_rx));
    }
    bool stop_and_wait_end(std::chrono::milliseconds timeout) {
        stop_.send(true);
        // Releasing the sender right after setting it leaves the fixture holding no end of the
        // signal while it waits.
        stop_.reset();
        // True only if the status channel finished within timeout and then both forwarders ended;
        // && skips the forwarder wait when the task did not end.
        return eventually([&] { return channels_.status_rx.is_finished(); }, timeout) &&
               sink_.wait_forwarders_ended();
    }

    log::ScopedLogCapture logs_;
    Runtime runtime_{3};
    ShutdownSender stop_;
    RelayChannels channels_;
    FeedSink sink_;
};

TEST_F(QuietControlStream, RelayThatStopsReadingAfterTheAuthLineDoesNotHoldTheShutdown) {
    // A window too small for the subscribe lines: they stay queued at the client for good.
    SoakRelayOptions options;
    // The relay stops reading once it has counted one newline, and the 16-byte stream window keeps
    // the client from pushing the rest.
    options.lines_to_read = 1;
    options.transport.initial_max_stream_data = 16;
    SoakQuicRelay relay(options);
    start(relay);
    // answer defaults to true, so the first line gets its reply and the client reports connected
    // although the later lines never reach the relay.
    ASSERT_TRUE(eventually([&] { return channels_.connected->load(); }, 10s));
    std::vector<simkit::RelayFrame> frames;
    // Eight depth rows with frame seq 1 to 8 and sizes 1 to 8, sent as datagrams, which the
    // blocked control stream's flow control does not hold back.
    for (int j = 0; j < 8; ++j) {
        frames.push_back(
            {simkit::RelayFrame::Kind::Datagram,
             simkit::encode_frame(j + 1, L2Message(Depth{"ABAT", row_position(0, j), 0, "bid", 10.0,
                                                         j + 1, "NSDQ"}))});
    }
    // send returns only after send_frames has run on the relay's thread.
    relay.send(0, std::move(frames));
    ASSERT_TRUE(eventually([&] { return sink_.rows_of(0) == 8; }, 10s));

    // The shutdown must finish within 5 s although the control stream still has bytes queued at
    // the client.
    ASSERT_TRUE(stop_and_wait_end(5s));
    EXPECT_TRUE(logs_->contains("L2 QUIC: shutdown signal for ABAT"));
    ASSERT_TRUE(relay.wait_closed(0, 5s));
    const auto reason = relay.close_reason(0);
    // Peer source with code 0 and "shutdown" means the client closed it; the relay's own
    // destructor would use "relay stopped".
    EXPECT_EQ(reason->source, quic::CloseReason::Source::Peer);
    EXPECT_EQ(reason->code, 0u);
    EXPECT_EQ(reason->reason, "shutdown");
    EXPECT_FALSE(channels_.connected->load());
}

TEST_F(QuietControlStream, RelayThatNeverReadsNorAnswersIsLeftByTheIdleTimeout) {
    // The client does not look at the signal while it waits for the auth reply; the
    // connection's idle timeout (the relay's shorter one applies) ends that wait.
    SoakRelayOptions options;
    options.lines_to_read = 0;
    options.answer = false;
    // 1.5 s is far below the 20 s allowed below, so the idle close, not the signal, must end the
    // auth wait.
    options.transport.idle_timeout = 1500ms;
    options.transport.initial_max_stream_data = 8;
    SoakQuicRelay relay(options);
    start(relay);
    // The log line is awaited rather than the flag, which is expected to stay false without a
    // reply.
    ASSERT_TRUE(logs_->wait_for("L2 QUIC: connected to 127.0.0.1:", 10s));

    ASSERT_TRUE(stop_and_wait_end(20s)) << "the shutdown hangs";
    // The auth wait ends in a read_line error, and no log may say the client authenticated.
    EXPECT_TRUE(logs_->contains("L2 QUIC connection error for ABAT: read_line failed: "));
    EXPECT_FALSE(logs_->contains("authenticated"));
    EXPECT_FALSE(channels_.connected->load());
    // Exactly one session on the relay: after the error that follows the signal, the client must
    // not dial again.
    EXPECT_EQ(relay.connections(), 1u) << "no attempt after the shutdown";
    // Every captured line is checked, so any reconnect message fails the test.
    for (const auto& line : logs_->lines())
        EXPECT_EQ(line.message.find("reconnecting"), std::string::npos) << line.message;
}

// Gateway frames: 4-byte big-endian length, then the fields.
std::string truncated_frame() {
    // Four prefix bytes then five field bytes, sent right before drop_connections so they are the
    // last bytes the client reads.
    return std::string("\x00\x00\x00\x64", 4) + std::string("12\0001\000", 5);
}

TEST(GatewayDrops, EveryDropEndsTheFeedsStreamsAndKeepsWhatArrived) {
    constexpr int kRuns = 5;
    constexpr int kRows = 40;
    log::ScopedLogCapture logs;
    Runtime runtime{4};
    // One log capture and runtime serve all runs, so every log count below is cumulative.
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        simkit::FakeGateway gw;
        Args args;
        args.host = "127.0.0.1";
        args.port = gw.port();
        args.ibkr_rows = 10;
        auto [tx, rx] = make_shutdown_signal();
        auto connected = block_on(connect_ibkr_and_subscribe("AAPL", args, std::move(rx)));
        ASSERT_TRUE(connected) << connected.error().message();
        auto channels = std::move(*connected);
        FeedSink sink;
        sink.start(std::move(channels.depth_rx), std::move(channels.trade_rx));
        // Requests 10 and 97 must each reach the gateway within 5 s; their req_id values are
        // reused on every frame sent back.
        const auto depth = gw.wait_for_request(10, 5s);
        const auto ticks = gw.wait_for_request(97, 5s);
        ASSERT_TRUE(depth && ticks);

        // Each j sends one depth frame and one tick-by-tick frame derived from j, so 40 rows make
        // 80 frames.
        auto send_rows = [&](int from, int to) {
            for (int j = from; j < to; ++j) {
                gw.send(simkit::depth_frame(depth->req_id(), row_position(0, j), 0, 1, "12.5",
                                        std::to_string(j + 1)));
                gw.send(simkit::tick_by_tick_frame(ticks->req_id(), 1765800000 + j, std::to_string(j),
                                               "1", "IEX"));
            }
        };
        // The first 20 rows are waited for; the other 20 are written right before the cut and may
        // arrive only in part.
        send_rows(0, kRows / 2);
        ASSERT_TRUE(sink.wait_delivered(0, kRows / 2));
        send_rows(kRows / 2, kRows);
        gw.send_raw(truncated_frame());
        gw.drop_connections();

        // Each drop must close both feed channels so both forwarders end.
        EXPECT_TRUE(sink.wait_forwarders_ended()) << "depth and trade channels stay open";
        EXPECT_TRUE(eventually([&] { return !channels.connected->load(); }, 5s));
        // run + 1 because counts accumulate: in run 2 three "ended" lines of each kind must exist.
        const auto ended = static_cast<std::size_t>(run + 1);
        EXPECT_TRUE(eventually(
            [&] { return logs->count("RT Volume stream ended for AAPL") == ended; }, 5s));
        EXPECT_EQ(logs->count("Market depth stream ended for AAPL"), ended);
        EXPECT_EQ(logs->count("Trade tick stream ended for AAPL"), ended);
        // Checks what reached the sink for the single connection against the 40 rows sent and the
        // 20 already waited for.
        sink.expect_prefixes(1, kRows, kRows / 2);

        // The signal comes only after the stream ended; the release line must still follow within
        // 5 s.
        tx.send(true);
        tx.reset();
        EXPECT_TRUE(eventually(
            [&] { return logs->count("IBKR direct connection released for AAPL") == ended; }, 5s));
    }
    // Across all runs no forwarder may report its receiver gone.
    EXPECT_FALSE(logs->contains("receiver dropped"));
}

}  // namespace
}  // namespace tarnwick::soak
