/*
 * Tests how Client::connect treats host names: a name tries its resolved addresses in turn, a
 * failed lookup keeps the resolver's own text, a lookup that never returns holds neither the
 * single worker nor Runtime teardown, and reaching the bound on pending lookups is reported as
 * such.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "simkit/fake_gateway.hpp"
#include "support/eventually.hpp"
#include "support/hanging_lookup.hpp"
#include "tws/client.hpp"

namespace tarnwick::tws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(TwsLookup, AHostNameConnectsThroughItsAddressesInTurn) {
    Runtime rt(2);
    simkit::FakeGateway gw;
    // localhost may give ::1 first; the gateway listens on 127.0.0.1 only.
    auto r = block_on(Client::connect(fmt::format("localhost:{}", gw.port()), 1));
    // Passes only if connect moves on once the first address is refused.
    ASSERT_TRUE(r) << r.error().message();
}

TEST(TwsLookup, AFailedLookupKeepsTheResolverText) {
    Runtime rt(2);
    // ".invalid" never resolves (RFC 6761); the system answers without the network.
    const std::string name = "no-such-host.invalid";
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    boost::system::error_code asio_error;
    (void)resolver.resolve(name, "4001", asio_error);
    ASSERT_TRUE(asio_error);
    auto r = block_on(Client::connect(name + ":4001", 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Failed to connect to " + name + ":4001: " + asio_error.message());
}

TEST(TwsLookup, AHangingLookupHoldsNoWorkerNorTheRuntimeTeardown) {
    test::HangingLookup hang;
    auto rt = std::make_unique<Runtime>(1);
    // Spawned rather than blocked on, so the test thread stays free while the lookup hangs.
    auto hung = asio::co_spawn(make_worker_strand(), Client::connect("gw.hang.test:4001", 1),
                               asio::use_future);
    ASSERT_TRUE(eventually([&] { return hang.entered() > 0; }));
    ASSERT_EQ(hang.entered(), 1);

    // Another connect on the one worker goes through meanwhile; addresses need no lookup.
    simkit::FakeGateway gw;
    auto r = block_on(Client::connect(fmt::format("127.0.0.1:{}", gw.port()), 1));
    EXPECT_TRUE(r) << r.error().message();
    // The hung connect is still unfinished after the other one went through.
    EXPECT_EQ(hung.wait_for(0s), std::future_status::timeout);
    // Drops the connected handle before the Runtime is torn down.
    r = Result<ClientHandle>(fail("released"));

    // Tears down on another thread, so a hang shows up as a 5 s timeout instead of stalling the
    // test.
    auto teardown = std::async(std::launch::async, [&] { rt.reset(); });
    EXPECT_EQ(teardown.wait_for(5s), std::future_status::ready);
}

TEST(TwsLookup, AtTheBoundOfPendingLookupsTheFailureSaysSo) {
    test::HangingLookup hang;
    test::HeldSlots slots(hang);
    Runtime rt(1);
    // With the slots held by hanging lookups, this connect fails and names the bound in its
    // message.
    auto r = block_on(Client::connect("gw.more.hang.test:4001", 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Failed to connect to gw.more.hang.test:4001: too many name lookups still pending");
}

}  // namespace
}  // namespace tarnwick::tws
