/*
 * Checks that a tunnel connect stuck in name resolution on the only worker strand blocks neither a
 * second connect to a reachable service nor the runtime's teardown. The hanging lookup counts its
 * entries, so the test starts the second connect only after the stuck coroutine is inside it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "simkit/fake_tunnel_service.hpp"
#include "simkit/test_ca.hpp"
#include "support/eventually.hpp"
#include "support/hanging_lookup.hpp"
#include "support/log_capture.hpp"
#include "tunnel/context.hpp"
#include "tunnel/session.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One worker: a tunnel whose name never resolves, beside one that is reachable.
TEST(TunnelLookup, AHangingLookupHoldsNoWorkerNorTheRuntimeTeardown) {
    simkit::TrustSharedTestCa trust_ca;
    log::ScopedLogCapture logs;
    test::HangingLookup hang;
    simkit::TunnelService service;
    auto runtime = std::make_unique<Runtime>(1);

    auto hung =
        asio::co_spawn(make_worker_strand(),
                       connect_tunnel_quic("quic://tunnel.hang.test:4433", "k"), asio::use_future);
    ASSERT_TRUE(eventually([&] { return hang.entered() > 0; }));
    ASSERT_EQ(hang.entered(), 1);

    auto reached = block_on(connect_tunnel_quic(service.url(), "k"));
    EXPECT_TRUE(reached) << reached.error().message();
    EXPECT_TRUE(logs->contains("Tunnel authenticated with " + service.url()));
    // The stuck connect never got past its lookup, so its connecting line was never written.
    EXPECT_FALSE(logs->contains("Tunnel connecting to quic://tunnel.hang.test:4433"));
    // A zero wait only polls: the stuck connect must still be pending after the other one
    // succeeded.
    EXPECT_EQ(hung.wait_for(0s), std::future_status::timeout);
    reached = fail("released");

    // Reset runs on its own thread so the five-second wait can report a stuck teardown as a failed
    // expectation.
    auto teardown = std::async(std::launch::async, [&] { runtime.reset(); });
    EXPECT_EQ(teardown.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace tarnwick
