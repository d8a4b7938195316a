/*
 * Tests Client against fake gateways over loopback: the handshake and what it records, connect
 * errors and their gateway text, routing of replies by request id into per-request Subscription
 * streams, dropping of malformed frames, large and oversized frames, contract-details requests,
 * loss of the connection, and release of streams and handles. Helpers run coroutines to completion
 * with block_on, and next_within and ends_within race a Subscription against a timer so that a
 * missing item fails the test instead of hanging it. Each test owns the fixture's Runtime, built
 * with 3 before the test body runs.
 */
#include "tws/client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/runtime.hpp"
#include "simkit/fake_gateway.hpp"
#include "support/log_capture.hpp"

namespace tarnwick::tws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto WAIT = 5s;

std::string address_of(const simkit::FakeGateway& gw) {
    return fmt::format("127.0.0.1:{}", gw.port());
}

// Runs Client::connect to completion on the calling thread against the gateway's loopback port.
Result<ClientHandle> connect(const simkit::FakeGateway& gw, int client_id) {
    return block_on(Client::connect(address_of(gw), client_id));
}

// The next item, or none when the stream ended or nothing came in time.
asio::awaitable<std::optional<SubscriptionItem>> next_within(Subscription* sub,
                                                             std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    for (;;) {
        if (auto item = sub->try_next()) co_return item;
        if (sub->ended()) co_return std::nullopt;
        auto r =
            co_await (sub->wait_ready() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() == 1) co_return std::nullopt;
    }
}

std::optional<SubscriptionItem> next_item(Subscription& sub,
                                          std::chrono::milliseconds limit = WAIT) {
    return block_on(next_within(&sub, limit));
}

// Drains and discards items until the stream reports ended or limit passes. Each next_within call
// gets the full limit, so the total can exceed limit by up to one more limit.
asio::awaitable<bool> ends_within(Subscription* sub, std::chrono::milliseconds limit) {
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < limit) {
        auto item = co_await next_within(sub, limit);
        // An empty result alone is not enough, because next_within also returns none on a timeout.
        if (!item && sub->ended()) co_return true;
    }
    co_return false;
}

class TwsClient : public testing::Test {
  protected:
    Runtime rt{3};
};

TEST_F(TwsClient, HandshakeWaitsForNextValidId) {
    simkit::FakeGateway gw({.accounts = "DU111,DU222"});
    auto client = connect(gw, 1100);
    ASSERT_TRUE(client) << client.error().message();
    // connect returns only after the handshake, so the version, connection time, accounts and next
    // valid id are all set by the time it does.
    EXPECT_EQ((*client)->server_version(), 176);
    EXPECT_EQ((*client)->connection_time(), "20261215 13:56:35 Greenwich Mean Time");
    EXPECT_EQ((*client)->managed_accounts(), "DU111,DU222");
    EXPECT_EQ((*client)->next_valid_id(), 1);
    EXPECT_TRUE((*client)->is_connected());
    // The gateway saw exactly one start request, carrying the client id passed to connect.
    EXPECT_EQ(gw.start_api_client_ids(), std::vector<int>{1100});
}

TEST_F(TwsClient, ConnectErrorsCarryTheirMarkers) {
    // Id 7 is refused as in use and id 8 has its connection closed early, giving two distinct
    // failure texts.
    simkit::FakeGateway gw({.client_ids_in_use = {7}, .client_ids_closed_early = {8}});
    auto in_use = connect(gw, 7);
    ASSERT_FALSE(in_use);
    EXPECT_NE(in_use.error().message().find("326"), std::string::npos);
    EXPECT_NE(in_use.error().message().find("already in use"), std::string::npos);

    auto closed = connect(gw, 8);
    ASSERT_FALSE(closed);
    EXPECT_NE(closed.error().message().find("early eof"), std::string::npos);

    // A gateway reporting version 151 is refused, and the error names the version.
    simkit::FakeGateway old({.server_version = 151});
    auto too_old = connect(old, 1);
    ASSERT_FALSE(too_old);
    EXPECT_NE(too_old.error().message().find("151"), std::string::npos);

    // An address without a port fails before any connect.
    auto bad_address = block_on(Client::connect("no-port", 1));
    EXPECT_FALSE(bad_address);

    // The gateway's own part, apart from the texts that name the address.
    const struct {
        std::string address;
        int client_id;
        std::string gateway_text;
    } cases[] = {
        {address_of(gw), 7,
         "TWS error 326: Unable to connect as the client id is already in use. Retry with a "
         "unique client id."},
        {address_of(gw), 8, "early eof"},
        {address_of(old), 1, ""},
        {"host326", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto r = block_on(Client::connect_explained(c.address, c.client_id));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().gateway_text, c.gateway_text);
    }
}

// A server on 127.0.0.1 that is no TWS API server: it answers the first bytes it reads
// with `reply`. It serves one connection and is gone within WAIT.
class OneReplyServer {
  public:
    // Binds port 0 so the OS picks a free port, which address() reads back. The accept, read and
    // write chain runs on its own thread, and run_for returns once no handler is left or WAIT
    // passes, so the destructor's join ends.
    explicit OneReplyServer(std::string reply)
        : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), reply_(std::move(reply)) {
        acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
            if (ec) return;
            socket_.emplace(std::move(s));
            // A single read of any content triggers the reply; the request bytes are never
            // inspected.
            socket_->async_read_some(asio::buffer(request_), [this](auto read_ec, std::size_t) {
                // The write's completion is ignored; the client under test reports what it made of
                // the reply.
                if (!read_ec) asio::async_write(*socket_, asio::buffer(reply_), [](auto, auto) {});
            });
        });
        thread_ = std::thread([this] { io_.run_for(WAIT); });
    }
    ~OneReplyServer() { thread_.join(); }
    OneReplyServer(const OneReplyServer&) = delete;
    OneReplyServer& operator=(const OneReplyServer&) = delete;

    [[nodiscard]] std::string address() const {
        return fmt::format("127.0.0.1:{}", acceptor_.local_endpoint().port());
    }

  private:
    // io_ is declared before acceptor_, which the initializer list builds from it; members
    // initialize in declaration order.
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::optional<asio::ip::tcp::socket> socket_;
    std::array<char, 256> request_{};
    std::string reply_;
    std::thread thread_;
};

// The client reads the reply's first bytes as a frame length. Its message names the refused size,
// and for the HTTP reply also the word the peer sent, after the address.
TEST_F(TwsClient, APeerThatIsNoTwsServerIsNamedAsOneBesideTheRefusal) {
    using namespace std::string_literals;
    const struct {
        const char* name;
        std::string reply;
        std::string after_address;
    } cases[] = {
        {"an HTTP server", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
         " failed: frame of 1213486160 bytes refused: the peer sent \"HTTP\" and is not a TWS API "
         "server"},
        {"a length past the limit", "\x01\x00\x00\x01"s,
         " failed: frame of 16777217 bytes refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OneReplyServer server(c.reply);
        auto r = block_on(Client::connect(server.address(), 1));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "API handshake with " + server.address() + c.after_address);
    }
}

TEST_F(TwsClient, RefusedConnectionIsAnError) {
    // The gateway is destroyed at once, so its port is left with no listener and the connect is
    // refused.
    std::uint16_t port = 0;
    {
        simkit::FakeGateway gone;
        port = gone.port();
    }
    auto r = block_on(Client::connect(fmt::format("127.0.0.1:{}", port), 1));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("Failed to connect to 127.0.0.1:"), std::string::npos);
    // A refusal must not be reported with the in-use error code.
    EXPECT_EQ(r.error().message().find("326"), std::string::npos);
}

TEST_F(TwsClient, RoutesItemsByRequestIdAndErrorsByKind) {
    simkit::FakeGateway gw;
    auto client = connect(gw, 1);
    ASSERT_TRUE(client);
    auto contract = stock_contract("MSFT");
    auto depth = (*client)->req_mkt_depth(contract, 5, true);
    auto ticks = (*client)->req_tick_by_tick(contract, "AllLast", 0, false);
    auto data = (*client)->req_mkt_data(contract, "233", false, false);
    ASSERT_TRUE(depth && ticks && data);
    EXPECT_NE(depth->req_id(), ticks->req_id());
    EXPECT_NE(ticks->req_id(), data->req_id());
    // Each request is waited for by its message id and request id, so no reply is sent before its
    // stream exists on the gateway.
    ASSERT_TRUE(gw.wait_for_request(10, WAIT, depth->req_id()));
    ASSERT_TRUE(gw.wait_for_request(97, WAIT, ticks->req_id()));
    ASSERT_TRUE(gw.wait_for_request(1, WAIT, data->req_id()));

    // Interleaved on the wire; each stream sees only its own, in order.
    gw.send(simkit::tick_size_frame(data->req_id(), 8, "10"));
    gw.send(simkit::depth_frame(depth->req_id(), 0, 0, 1, "10.5", "100"));
    gw.send(simkit::error_frame(depth->req_id(), 2152, "Exchanges - Depth: ARCA"));
    gw.send(simkit::error_frame(depth->req_id(), 317, "Market depth data has been RESET"));
    gw.send(simkit::error_frame(ticks->req_id(), 2106, "A tick-by-tick notice"));
    gw.send(simkit::error_frame(data->req_id(), 354, "Requested market data is not subscribed"));
    gw.send(simkit::tick_by_tick_frame(ticks->req_id(), 1000, "10.5", "3", "ARCA"));
    gw.send(simkit::depth_l2_frame(depth->req_id(), 1, "NSDQ", 1, 0, "10.6", "200"));
    // A frame for an id no stream holds is dropped without disturbing the other streams.
    gw.send(simkit::depth_frame(999, 0, 0, 1, "1", "1"));  // nobody asked for 999

    // The depth stream gets its four items in the order sent, although frames for the other two
    // streams came between them.
    auto d1 = next_item(*depth);
    ASSERT_TRUE(d1 && std::holds_alternative<DepthRow>(*d1));
    auto d2 = next_item(*depth);
    ASSERT_TRUE(d2 && std::holds_alternative<Notice>(*d2));
    // Error frames are split by code: 2152 arrives on the depth stream as a Notice and 317 as an
    // ErrorItem.
    EXPECT_EQ(std::get<Notice>(*d2).code, 2152);
    auto d3 = next_item(*depth);
    ASSERT_TRUE(d3 && std::holds_alternative<ErrorItem>(*d3));
    EXPECT_EQ(std::get<ErrorItem>(*d3).display_text(),
              "TWS error 317: Market depth data has been RESET");
    auto d4 = next_item(*depth);
    ASSERT_TRUE(d4 && std::holds_alternative<DepthRowL2>(*d4));
    EXPECT_EQ(std::get<DepthRowL2>(*d4).market_maker, "NSDQ");

    auto t1 = next_item(*ticks);
    ASSERT_TRUE(t1 && std::holds_alternative<ErrorItem>(*t1));  // every message is an error
    auto t2 = next_item(*ticks);
    ASSERT_TRUE(t2 && std::holds_alternative<Trade>(*t2));

    auto m1 = next_item(*data);
    ASSERT_TRUE(m1 && std::holds_alternative<TickSize>(*m1));
    auto m2 = next_item(*data);
    ASSERT_TRUE(m2 && std::holds_alternative<Notice>(*m2));  // every message is a notice
    EXPECT_EQ(std::get<Notice>(*m2).code, 354);
}

TEST_F(TwsClient, MalformedFramesAreDroppedAndTheStreamGoesOn) {
    log::ScopedLogCapture logs;
    simkit::FakeGateway gw;
    auto client = connect(gw, 1);
    ASSERT_TRUE(client);
    auto depth = (*client)->req_mkt_depth(stock_contract("AAPL"), 5, true);
    ASSERT_TRUE(depth);
    ASSERT_TRUE(gw.wait_for_request(10, WAIT));
    int id = depth->req_id();
    using namespace std::string_literals;
    gw.send_raw("\0\0\0\x03"s + "12x"s);                                // no trailing NUL
    gw.send(simkit::Fields{"12", "1", std::to_string(id), "0", "0", "1"});  // fields missing
    gw.send(simkit::depth_frame(id, 0, 0, 1, "not-a-price", "1"));
    // Only this last frame is well formed; its position of 2 marks it as the one that got through.
    gw.send(simkit::depth_frame(id, 2, 0, 1, "10.5", "100"));
    auto item = next_item(*depth);
    ASSERT_TRUE(item && std::holds_alternative<DepthRow>(*item));
    EXPECT_EQ(std::get<DepthRow>(*item).position, 2);
    // The frame without its trailing NUL counts as malformed, while the other two bad frames count
    // as unreadable messages.
    EXPECT_GE(logs->count("Dropped a malformed frame"), 1u);
    EXPECT_GE(logs->count("Dropped an unreadable message"), 2u);
    for (const auto& line : logs->lines()) {
        if (line.message.find("Dropped") != std::string::npos) {
            EXPECT_EQ(line.level, log::Level::Debug);
            // Its own target, outside the program's: --log-level does not reach it.
            EXPECT_EQ(line.target, "tws_api");
        }
    }
}

TEST_F(TwsClient, LargeFramesArriveWhole) {
    simkit::FakeGateway gw;
    auto client = connect(gw, 1);
    ASSERT_TRUE(client);
    auto data = (*client)->req_mkt_data(stock_contract("AAPL"), "233", false, false);
    ASSERT_TRUE(data);
    ASSERT_TRUE(gw.wait_for_request(1, WAIT));
    // Larger than any single read, and split across many: the buffer must grow and keep
    // the frames after it intact.
    std::string big(3 * 1024 * 1024 + 17, 'v');
    gw.send(simkit::tick_string_frame(data->req_id(), 48, big));
    // A small frame right after the big one checks that the bytes behind it were kept in order.
    gw.send(simkit::tick_string_frame(data->req_id(), 48, "after"));
    // Moving megabytes is slow under a thread sanitizer on a busy machine.
    auto first = next_item(*data, 30s);
    ASSERT_TRUE(first && std::holds_alternative<TickString>(*first));
    EXPECT_EQ(std::get<TickString>(*first).value, big);
    auto second = next_item(*data, 30s);
    ASSERT_TRUE(second && std::holds_alternative<TickString>(*second));
    EXPECT_EQ(std::get<TickString>(*second).value, "after");
}

TEST_F(TwsClient, OversizedFrameEndsTheConnection) {
    log::ScopedLogCapture logs;
    simkit::FakeGateway gw;
    auto client = connect(gw, 1);
    ASSERT_TRUE(client);
    auto depth = (*client)->req_mkt_depth(stock_contract("AAPL"), 5, true);
    ASSERT_TRUE(depth);
    ASSERT_TRUE(gw.wait_for_request(10, WAIT));
    using namespace std::string_literals;
    gw.send_raw("\x01\x00\x00\x01"s);  // 16 MiB + 1, and nothing more need follow
    // The refusal ends the connection, and with it every stream on it.
    EXPECT_TRUE(block_on(ends_within(&*depth, 5000ms)));
    EXPECT_TRUE(logs->contains("Refused a frame of 16777217 bytes"));
    EXPECT_FALSE((*client)->is_connected());
    // Once disconnected, the client fails new requests at once.
    EXPECT_FALSE((*client)->req_mkt_data(stock_contract("AAPL"), "233", false, false));
}

TEST_F(TwsClient, ContractDetailsCollectsUntilEnd) {
    // Answers only requests with message id 9, the one req_contract_details sends, as the later
    // tests wait for it; field 4 holds the symbol, which selects the reply.
    simkit::FakeGateway gw({.on_request = [](simkit::FakeGateway& g, const simkit::RecordedRequest& r) {
        if (r.msg_id() != 9) return;
        std::string symbol = r.field(4);
        if (symbol == "AAPL") {
            g.send(simkit::contract_data_frame(r.req_id(),
                                           {"AAPL", "APPLE INC", "Technology", "Computers"}),
                   r.session);
            g.send(simkit::contract_data_frame(r.req_id(), {"AAPL", "APPLE INC (MEXI)", "Tech", "X"}),
                   r.session);
            g.send(simkit::contract_data_end_frame(r.req_id()), r.session);
        } else if (symbol == "NONE") {
            g.send(simkit::contract_data_end_frame(r.req_id()), r.session);
        } else {
            // The 2158 notice comes before the 200 error, so contract_details must pass over the
            // notice and fail on the error.
            g.send(simkit::error_frame(r.req_id(), 2158, "Sec-def data farm connection is OK"),
                   r.session);
            g.send(simkit::error_frame(r.req_id(), 200, "No security definition has been found"),
                   r.session);
        }
    }});
    auto client = connect(gw, 1);
    ASSERT_TRUE(client);
    auto two = block_on((*client)->contract_details(stock_contract("AAPL"), 8));
    ASSERT_TRUE(two) << two.error().message();
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0].long_name, "APPLE INC");
    EXPECT_EQ((*two)[1].long_name, "APPLE INC (MEXI)");
    auto none = block_on((*client)->contract_details(stock_contract("NONE"), 8));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // An error frame ends the request with the gateway's code and text as its message.
    auto err = block_on((*client)->contract_details(stock_contract("ZZZZ"), 8));
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message(), "TWS error 200: No security definition has been found");
}

TEST_F(TwsClient, ContractDetailsHoldsOnlyWhatTheRequestKeepsWhileTheGatewayFloods) {
    simkit::FakeGateway gw;
    auto client = connect(gw, 1);
    ASSERT_TRUE(client);
    auto data = (*client)->req_mkt_data(stock_contract("AAPL"), "233", false, false);
    // The 1 passed here is how many records the request keeps.
    auto pending = (*client)->req_contract_details(stock_contract("AAPL"), 1);
    ASSERT_TRUE(data && pending);
    auto request = gw.wait_for_request(9, WAIT);
    ASSERT_TRUE(request);
    const int id = request->req_id();
    gw.send(simkit::contract_data_frame(id, {"AAPL", "APPLE INC", "Technology", "Computers"}));
    // 5000 records with 2000 bytes of padding each is about ten megabytes, so holding them all
    // would show in the count.
    const std::string padding(2000, 'p');
    for (int i = 0; i < 5000; ++i)
        gw.send(simkit::contract_data_frame(id, {"AAPL", padding, "Tech", "X"}));
    // Frames are read in order: once this tick is out, every record before it was read.
    gw.send(simkit::tick_size_frame(data->req_id(), 8, "10"));
    auto tick = next_item(*data, 30s);
    ASSERT_TRUE(tick && std::holds_alternative<TickSize>(*tick));
    // One record is held, although 5001 were read.
    EXPECT_EQ((*client)->held_contract_records(), 1u);

    gw.send(simkit::contract_data_end_frame(id));
    auto answer = block_on(pending->get());
    ASSERT_TRUE(answer) << answer.error().message();
    ASSERT_EQ(answer->size(), 1u);
    EXPECT_EQ(answer->front().long_name, "APPLE INC");
    // Handing the answer over releases the held record.
    EXPECT_EQ((*client)->held_contract_records(), 0u);
}

TEST_F(TwsClient, LostConnectionEndsStreamsAndFailsPendingRequests) {
    simkit::FakeGateway gw;
    auto client = connect(gw, 1);
    ASSERT_TRUE(client);
    auto depth = (*client)->req_mkt_depth(stock_contract("AAPL"), 5, true);
    auto pending = (*client)->req_contract_details(stock_contract("AAPL"), 1);
    ASSERT_TRUE(depth && pending);
    // Waiting for message 9 ensures the contract-details request reached the gateway before the
    // connection drops.
    ASSERT_TRUE(gw.wait_for_request(9, WAIT));
    gw.send(simkit::depth_frame(depth->req_id(), 0, 0, 1, "1", "1"));
    // A first item proves the depth stream was live before the drop.
    ASSERT_TRUE(next_item(*depth));
    gw.drop_connections();
    EXPECT_TRUE(block_on(ends_within(&*depth, 5000ms)));
    auto answer = block_on(pending->get());
    ASSERT_FALSE(answer);
    // The pending request fails with a message about the lost connection.
    EXPECT_NE(answer.error().message().find("lost"), std::string::npos);
    // A released stream that already ended sends nothing.
    depth->release();
    // The client stays disconnected, so a new request fails.
    EXPECT_FALSE((*client)->req_mkt_depth(stock_contract("AAPL"), 5, true));
}

TEST_F(TwsClient, ReleaseCancelsAndLastReferenceCloses) {
    simkit::FakeGateway gw;
    auto client = connect(gw, 1);
    ASSERT_TRUE(client);
    // Waiting for the established session keeps the later open_sessions check from seeing a
    // session not yet counted.
    ASSERT_TRUE(gw.wait_for_established(1, WAIT));
    auto contract = stock_contract("AAPL");
    auto depth = (*client)->req_mkt_depth(contract, 5, true);
    auto ticks = (*client)->req_tick_by_tick(contract, "AllLast", 0, false);
    auto data = (*client)->req_mkt_data(contract, "233", false, false);
    ASSERT_TRUE(depth && ticks && data);
    int depth_id = depth->req_id(), ticks_id = ticks->req_id(), data_id = data->req_id();
    depth->release();
    ticks->release();
    data->release();
    depth->release();  // a second release does nothing
    auto c1 = gw.wait_for_request(11, WAIT, depth_id);
    ASSERT_TRUE(c1);
    // The whole cancel frame is compared, so an extra or missing field fails.
    EXPECT_EQ(c1->fields, (simkit::Fields{"11", "1", std::to_string(depth_id), "1"}));
    ASSERT_TRUE(gw.wait_for_request(98, WAIT, ticks_id));
    ASSERT_TRUE(gw.wait_for_request(2, WAIT, data_id));

    // Cancels queued just before the last reference goes still reach the gateway.
    auto again = (*client)->req_mkt_data(contract, "233", false, false);
    ASSERT_TRUE(again);
    int again_id = again->req_id();
    // A copied handle is a second reference to the same client.
    ClientHandle second = *client;
    client->reset();
    EXPECT_EQ(gw.open_sessions(), 1);  // another reference keeps it open
    // This cancel is queued while the copy still keeps the client alive.
    again->release();
    second.reset();
    // The cancel reaches the gateway before the last reference closes the session.
    EXPECT_TRUE(gw.wait_for_request(2, WAIT, again_id));
    EXPECT_TRUE(gw.wait_until_no_open_sessions(WAIT));
    EXPECT_EQ(gw.wait_for_request(11, 100ms), std::nullopt);  // no second cancel
}

}  // namespace
}  // namespace tarnwick::tws
