// Every item through the whole QUIC pipeline at full speed: fake relay, QUIC layer, relay
// client, dispatch, channels and the forwarders into the feed state.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "feed/forwarders.hpp"
#include "relay/quic_client.hpp"
#include "simkit/fake_quic_relay.hpp"
#include "simkit/frame_encoder.hpp"
#include "simkit/test_ca.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using simkit::RelayFrame;

RelayFrame datagram(quic::Bytes b) {
    return {RelayFrame::Kind::Datagram, std::move(b)};
}

quic::Bytes trade_frame(std::uint64_t seq, double price) {
    Trade t;
    t.symbol = "ABAT";
    t.time = "09:30:00";
    t.price = price;
    t.size = 5;
    t.exchange = "ARCA";
    return simkit::encode_frame(seq, L2Message(std::move(t)));
}

quic::Bytes volume_frame(std::uint64_t seq, double total) {
    RtVolume v;
    v.symbol = "ABAT";
    v.total_volume = total;
    v.vwap = 10.0;
    return simkit::encode_frame(seq, L2Message(std::move(v)));
}

// Worker threads: one (every hand-off stays on one thread), two, and the program's
// default; hand-offs between threads must lose nothing either way.
class QuicPipeline : public ::testing::TestWithParam<std::size_t> {};

TEST_P(QuicPipeline, EveryDatagramTheClientTakesIsAppliedInOrder) {
    simkit::TrustSharedTestCa trust_ca;
    log::ScopedLogCapture logs;
    Runtime runtime{GetParam() == 0 ? default_worker_count() : GetParam()};
    simkit::FakeQuicRelay relay;
    auto [tx, rx] = make_shutdown_signal();
    auto channels =
        spawn_quic_relay_client(relay.url(), "ABAT", std::nullopt, false, std::move(rx));
    auto book = make_shared_locked<OrderBook>("ABAT");
    auto prices = make_shared_locked<std::deque<double>>();
    auto tape = make_shared_locked<std::deque<TradePrint>>();
    auto total_volume = make_shared_locked<double>(0.0);
    auto vwap = make_shared_locked<double>(0.0);
    auto depth_done = boost::asio::co_spawn(
        make_worker_strand(), forward_depth_updates(std::move(channels.depth_rx), book),
        boost::asio::use_future);
    auto trades_done = boost::asio::co_spawn(
        make_worker_strand(), forward_trades(std::move(channels.trade_rx), prices, tape),
        boost::asio::use_future);
    auto volume_done = boost::asio::co_spawn(
        make_worker_strand(), forward_value_pair(std::move(channels.volume_rx), total_volume, vwap),
        boost::asio::use_future);
    ASSERT_TRUE(logs->wait_for("authenticated and subscribed", 10s));

    // Small enough for the client's datagram queue to hold all of it at once, so none may
    // be dropped there: whatever reaches the client must come out of the forwarders.
    constexpr std::uint64_t kDepth = 8000;
    constexpr std::uint64_t kEvery = 8;  // one trade and one volume per 8 depth updates
    std::vector<RelayFrame> frames;
    std::uint64_t seq = 0;
    double last_trade = 0;
    double last_volume = 0;
    for (std::uint64_t i = 0; i < kDepth; ++i) {
        frames.push_back(datagram(simkit::depth_frame(++seq, static_cast<std::int32_t>(i % 40),
                                                    i % 2 ? "bid" : "ask", 10.0 + (i % 40) * 0.01,
                                                    static_cast<std::int64_t>(100 + i % 7))));
        if (i % kEvery == 0) {
            last_trade = 10.0 + static_cast<double>(i) * 0.001;
            last_volume = static_cast<double>(i + 1);
            frames.push_back(datagram(trade_frame(++seq, last_trade)));
            frames.push_back(datagram(volume_frame(++seq, last_volume)));
        }
    }
    const std::uint64_t total = frames.size();
    relay.send(0, std::move(frames));

    auto applied = [&] {
        std::lock_guard lock(book->mutex);
        return book->value.update_count;
    };
    std::uint64_t acked = 0;
    std::uint64_t lost = 0;
    ASSERT_TRUE(eventually(
        [&] {
            const auto counts = relay.datagram_counts(0);
            acked = counts.acked;
            lost = counts.lost;
            return applied() == kDepth || (acked + lost >= total && lost > 0);
        },
        60s));
    if (lost == 0) {
        EXPECT_EQ(applied(), kDepth);
        // The trade and volume forwarders run beside the depth one: their last items land
        // on their own time.
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(prices->mutex);
            return !prices->value.empty() && prices->value.back() == last_trade;
        }));
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(total_volume->mutex);
            return total_volume->value == last_volume;
        }));
        EXPECT_FALSE(logs->contains("seq gap")) << "nothing dropped, nothing skipped";
    } else {
        // The relay's congestion control gave some up: only those may be missing.
        EXPECT_TRUE(eventually([&] { return applied() + lost >= kDepth; }));
    }

    tx.send(true);
    tx.reset();
    for (auto* done : {&depth_done, &trades_done, &volume_done})
        EXPECT_EQ(done->wait_for(10s), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(Threads, QuicPipeline, ::testing::Values(1, 2, 0),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return info.param == 0 ? std::string("Default")
                                                    : std::to_string(info.param);
                         });

}  // namespace
}  // namespace tarnwick
