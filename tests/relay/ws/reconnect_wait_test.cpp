/*
 * Tests the reconnect-wait helpers. delay_text formats a duration, the relay timing constants
 * match the named delays, and wait_unless_shutdown is checked as a coroutine on a worker strand.
 * That wait returns true when the shutdown signal ends it and false when its delay runs out. The
 * fixture owns a two-worker Runtime and one sender/receiver pair. Each test starts waits through
 * start, then changes the sender by sending a value or resetting it, and reads each future within
 * 15 seconds. The parameterised cases pair both ShutdownCheck modes with each kind of change, and
 * the last test checks which side wins when both are ready at once.
 */
#include "relay/reconnect.hpp"

#include <chrono>
#include <future>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "relay/luld.hpp"
#include "relay/quic_client.hpp"
#include "relay/ws_client.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// Whole seconds print as seconds and anything else as milliseconds. So 1500ms prints "1500ms"
// rather than "1.5s", and a zero duration prints "0s".
TEST(DelayText, NamesWholeSecondsInSecondsAndTheRestInMilliseconds) {
    const std::pair<std::chrono::steady_clock::duration, const char*> cases[] = {
        {QUIC_RECONNECT_DELAY, "3s"},
        {WS_RECONNECT_DELAY, "5s"},
        {1s, "1s"},
        {200ms, "200ms"},
        {1500ms, "1500ms"},
        {0s, "0s"},
    };
    // Streaming the expected text labels the failing case in the test output.
    for (const auto& [delay, text] : cases) EXPECT_EQ(delay_text(delay), text) << text;
}

TEST(RelayTimingsDefaults, AreTheNamedDelays) {
    EXPECT_EQ(kQuicRelayTimings.reconnect_delay, QUIC_RECONNECT_DELAY);
    EXPECT_EQ(kWsRelayTimings.turn, WS_READ_TIMEOUT);
    EXPECT_EQ(kWsRelayTimings.reconnect_delay, WS_RECONNECT_DELAY);
    EXPECT_EQ(kLuldTimings.turn, LULD_POLL_INTERVAL);
    EXPECT_EQ(kLuldTimings.reconnect_delay, WS_RECONNECT_DELAY);
}

class ReconnectWait : public ::testing::Test {
  protected:
    // The wait, started on a worker strand; its result once it ends.
    std::future<bool> start(std::chrono::steady_clock::duration delay, ShutdownCheck check) {
        // use_future turns the coroutine's bool into a std::future, so the test thread can block
        // on it with a bound.
        return boost::asio::co_spawn(make_worker_strand(), wait(delay, check),
                                     boost::asio::use_future);
    }
    boost::asio::awaitable<bool> wait(std::chrono::steady_clock::duration delay,
                                      ShutdownCheck check) {
        co_return co_await wait_unless_shutdown(delay, rx, check);
    }

    Runtime runtime{2};
    // tx and rx are references into this pair, so they stay valid for the fixture's lifetime.
    // Every wait a test starts shares the same rx.
    std::pair<ShutdownSender, ShutdownReceiver> signal = make_shutdown_signal();
    ShutdownSender& tx = signal.first;
    ShutdownReceiver& rx = signal.second;
};

enum class Change { SetTrue, SetFalse, SenderGone };

struct SignalCase {
    const char* name;
    ShutdownCheck check;
    Change change;
    // True if the change must end the wait through the signal, false if the delay must run out
    // first.
    bool ends;
};

class ReconnectWaitSignal : public ReconnectWait,
                            public ::testing::WithParamInterface<SignalCase> {};

TEST_P(ReconnectWaitSignal, EndsTheWaitOrLetsItRun) {
    const auto& c = GetParam();
    // A case expected to end gets a 60s delay, so a result within the 15s bound can only come from
    // the signal. The other cases get 300ms, so the wait ends by the delay well inside that bound.
    auto result = start(c.ends ? 60s : 300ms, c.check);
    if (c.change == Change::SenderGone)
        tx.reset();
    else
        tx.send(c.change == Change::SetTrue);
    // Asserting readiness first keeps get() from blocking past the 15s bound.
    ASSERT_EQ(result.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(result.get(), c.ends);
}

// In ValueFirst mode only true or a gone sender ends the wait, and sending false leaves it
// running. In AnyChangeRandomOrder mode any change ends it, including false.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReconnectWaitSignal,
    ::testing::Values(
        SignalCase{"true_value_first", ShutdownCheck::ValueFirst, Change::SetTrue, true},
        SignalCase{"false_value_first", ShutdownCheck::ValueFirst, Change::SetFalse, false},
        SignalCase{"gone_value_first", ShutdownCheck::ValueFirst, Change::SenderGone, true},
        SignalCase{"true_any_change", ShutdownCheck::AnyChangeRandomOrder, Change::SetTrue, true},
        SignalCase{"false_any_change", ShutdownCheck::AnyChangeRandomOrder, Change::SetFalse, true},
        SignalCase{"gone_any_change", ShutdownCheck::AnyChangeRandomOrder, Change::SenderGone,
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReconnectWait, TheDelayElapsingEndsItWithoutTheSignal) {
    // With no change to the signal, both modes must return false once the 20ms delay elapses.
    for (auto check : {ShutdownCheck::ValueFirst, ShutdownCheck::AnyChangeRandomOrder}) {
        auto result = start(20ms, check);
        ASSERT_EQ(result.wait_for(15s), std::future_status::ready);
        EXPECT_FALSE(result.get());
    }
}

// Both ready at the first look: the signal always wins where it comes first, and either
// may win where the order is random.
TEST_F(ReconnectWait, BothReadyAtOnce) {
    // The signal is true before any wait starts. With a 0s delay, the signal and the timer are
    // therefore both ready at the first look.
    tx.send(true);
    for (int i = 0; i < 50; ++i) {
        auto result = start(0s, ShutdownCheck::ValueFirst);
        ASSERT_EQ(result.wait_for(15s), std::future_status::ready);
        EXPECT_TRUE(result.get());
    }
    std::set<bool> outcomes;
    // Tries up to 200 times and stops early once both outcomes have been seen.
    for (int i = 0; i < 200 && outcomes.size() < 2; ++i) {
        auto result = start(0s, ShutdownCheck::AnyChangeRandomOrder);
        ASSERT_EQ(result.wait_for(15s), std::future_status::ready);
        outcomes.insert(result.get());
    }
    EXPECT_EQ(outcomes, (std::set<bool>{false, true}));
}

}  // namespace
}  // namespace tarnwick
