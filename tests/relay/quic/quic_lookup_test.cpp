/*
 * Checks name lookup for the QUIC client under a HangingLookup, where the lookup of a name ending
 * in hang.test never answers. On a one-worker runtime, a run stuck in such a lookup must not keep
 * a second run from connecting, and stop must end the stuck run cleanly while the lookup stays
 * pending. A name that cannot resolve is logged once with the resolver's text and retried.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/runtime.hpp"
#include "support/log_capture.hpp"
#include "relay/quic_client.hpp"
#include "relay/support.hpp"
#include "simkit/fake_quic_relay.hpp"
#include "simkit/test_ca.hpp"

#include "support/eventually.hpp"
#include "support/hanging_lookup.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 5000ms;

using testing::RelayRun;
using testing::stop;
using testing::task_ended;

// Starts a QUIC run for the given URL and symbol with the helper's defaults.
RelayRun start(const std::string& url, const std::string& symbol) {
    return testing::start_quic_run(url, symbol);
}

// One worker, as on a one-CPU machine: the relay name's lookup never answers.
class QuicRelayLookup : public ::testing::Test {
  protected:
    simkit::TrustSharedTestCa trust_ca_;
    log::ScopedLogCapture logs_;
    test::HangingLookup hang_;
    // Declared last, so the runtime is destroyed before the hanging lookup and the log capture.
    Runtime runtime_{1};
};

TEST_F(QuicRelayLookup, AHangingLookupHoldsNoWorkerAndEndsOnTheFeedStop) {
    RelayRun hung = start("quic://relay.hang.test:4433", "HANG");
    ASSERT_TRUE(eventually([&] { return hang_.entered() > 0; }));
    // Exactly one lookup entered, so the stuck run is waiting on it.
    ASSERT_EQ(hang_.entered(), 1);

    // The next feed run's client shares the one worker and gets its data all the same.
    simkit::FakeQuicRelay relay;
    RelayRun next = start(relay.url(), "ABAT");
    EXPECT_TRUE(eventually([&] { return next.channels.connected->load(); }));

    // The stuck run ends as a clean disconnect, with no connection error or disconnected line.
    stop(hung);
    EXPECT_TRUE(task_ended(hung));
    EXPECT_TRUE(logs_->contains("L2 QUIC: clean disconnect for HANG"));
    EXPECT_FALSE(logs_->contains("L2 QUIC connection error for HANG"));
    EXPECT_FALSE(logs_->contains("L2 QUIC disconnected for HANG"));
    // Nothing waited for the lookup, which still hangs.
    EXPECT_EQ(outstanding_lookups(), 1u);

    stop(next);
    EXPECT_TRUE(task_ended(next));
}

TEST_F(QuicRelayLookup, AFailedLookupIsLoggedWithItsTextAndRetried) {
    RelayRun run = start("quic://no-such-host.invalid:4433", "ABAT");
    ASSERT_TRUE(
        logs_->wait_for(testing::quic_reconnect_line("ABAT", testing::kShortReconnectText), kWait));
    // Exactly one error line for the single attempt before the reconnect line was seen.
    EXPECT_EQ(logs_->count("L2 QUIC connection error for ABAT: DNS resolution failed for "
                           "'no-such-host.invalid': "),
              1u);
    stop(run);
    EXPECT_TRUE(task_ended(run));
}

}  // namespace
}  // namespace tarnwick
