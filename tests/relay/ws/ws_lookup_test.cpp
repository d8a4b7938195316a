/*
 * Tests name lookup in the WS relay task on a one-worker Runtime. The fixture's HangingLookup
 * holds lookups for the hang.test names pending. The tests check four things. A pending lookup
 * must not stop another relay from connecting on that single worker, and stopping must abandon it.
 * A name with several addresses must be tried address by address. A failed lookup must keep the
 * resolver's own message, and reaching the bound on pending lookups must be logged as such. Each
 * run is stopped and must end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/runtime.hpp"
#include "support/log_capture.hpp"
#include "relay/support.hpp"
#include "relay/ws_client.hpp"
#include "simkit/fake_ws_server.hpp"

#include "support/hanging_lookup.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using simkit::FakeWsServer;

using WsRun = testing::RelayRun;

WsRun start(const std::string& url, const std::string& symbol) {
    return testing::start_ws_run(url, symbol);
}

// Stops the run and reports whether its task ended.
bool stop_and_wait_end(WsRun& run) {
    testing::stop(run);
    return testing::task_ended(run);
}

// One worker, as on a one-CPU machine.
class WsRelayLookup : public ::testing::Test {
  protected:
    log::ScopedLogCapture logs_;
    test::HangingLookup hang_;
    Runtime runtime_{1};
    FakeWsServer server_;
};

TEST_F(WsRelayLookup, AHangingLookupHoldsNoWorkerAndIsAbandonedOnTheFeedStop) {
    WsRun hung = start("ws://relay.hang.test:8080/api/ws/l2", "HANG");
    // Waits until exactly one lookup has entered the hang before starting the second run.
    ASSERT_TRUE(eventually([&] { return hang_.entered() == 1; }, 5s));

    // The second run connects on the same single worker, so the pending lookup cannot be holding
    // it.
    WsRun next = start(server_.url("/api/ws/l2"), "ABAT");
    auto session = server_.wait_session(0, 5s);
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->wait_texts(1, 5s));

    EXPECT_TRUE(stop_and_wait_end(hung));
    EXPECT_TRUE(logs_->contains("L2 WS task: shutdown during connect for HANG"));
    EXPECT_FALSE(logs_->contains("L2 WS connect failed"));
    // The abandoned lookup stays outstanding after its task has ended.
    EXPECT_EQ(outstanding_lookups(), 1u);  // still hanging, and waited for by no one
    EXPECT_TRUE(stop_and_wait_end(next));
}

TEST_F(WsRelayLookup, ANameConnectsThroughItsAddressesInTurn) {
    // localhost may give ::1 first; the server listens on 127.0.0.1 only.
    WsRun run = start(server_.url("/api/ws/l2", "localhost"), "ABAT");
    auto session = server_.wait_session(0, 5s);
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->wait_texts(1, 5s));
    EXPECT_TRUE(stop_and_wait_end(run));
}

TEST_F(WsRelayLookup, AFailedLookupKeepsTheResolverText) {
    // ".invalid" never resolves (RFC 6761); the system answers without the network.
    const std::string name = "no-such-host.invalid";
    // Resolving the same name directly captures the platform's own error text, which the relay's
    // log line must repeat.
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    boost::system::error_code asio_error;
    (void)resolver.resolve(name, "80", asio_error);
    ASSERT_TRUE(asio_error);

    WsRun run = start("ws://" + name + "/api/ws/l2", "ABAT");
    // The reconnect line shows the attempt has already failed and been logged.
    ASSERT_TRUE(logs_->wait_for(testing::ws_reconnect_line(), 5000ms));
    EXPECT_TRUE(logs_->contains("L2 WS connect failed (ws://" + name +
                                "/api/ws/l2): Failed to resolve '" + name +
                                "': " + asio_error.message()));
    EXPECT_TRUE(stop_and_wait_end(run));
}

TEST_F(WsRelayLookup, AtTheBoundOfPendingLookupsTheFailureSaysSo) {
    // HeldSlots fills the pending-lookup slots, so the run's lookup is refused at once with its
    // own message.
    test::HeldSlots slots(hang_);
    const std::string url = "ws://relay.more.hang.test:8080/api/ws/l2";
    WsRun run = start(url, "ABAT");
    ASSERT_TRUE(logs_->wait_for(testing::ws_reconnect_line(), 5000ms));
    EXPECT_TRUE(logs_->contains("L2 WS connect failed (" + url +
                                "): Failed to resolve 'relay.more.hang.test': too many name "
                                "lookups still pending"));
    EXPECT_TRUE(stop_and_wait_end(run));
}

}  // namespace
}  // namespace tarnwick
