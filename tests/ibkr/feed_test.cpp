/*
 * Tests the direct gateway feed end to end. The DirectFeed fixture connects to a fake gateway,
 * subscribes one symbol and records the four requests it sends. Each test then pushes gateway
 * frames and checks what comes out of the depth, trade, volume and contract channels and the log
 * lines. Other tests check how the feed stops: on shutdown, on a lost connection, on a dropped
 * receiver and on a full channel. The last two tests call the subscribe tasks and
 * release_direct_connection directly, without the fixture.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "ibkr/ibkr.hpp"
#include "ibkr/ibkr_client.hpp"
#include "ibkr_test_support.hpp"
#include "simkit/fake_gateway.hpp"
#include "support/drain_strand.hpp"
#include "support/eventually.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using ibkr_test::closes;
using ibkr_test::feed_lines;
using ibkr_test::recv;
using ibkr_test::WAIT;

// A direct feed against a fake gateway: connected, subscribed, request ids known.
class DirectFeed : public testing::Test {
  protected:
    // Must be called first in each test, because every other helper reads the gateway and channels
    // it sets up. The symbol argument lets the contract-details cases ask for different symbols.
    void start(simkit::GatewayOptions options = {}, std::string symbol = "AAPL") {
        gw_ = std::make_unique<simkit::FakeGateway>(std::move(options));
        Args args;
        args.host = "127.0.0.1";
        args.port = gw_->port();
        // Seven depth rows are asked for. The "7" later appears in the recorded depth request and
        // in the "7 rows" log line.
        args.ibkr_rows = 7;
        auto [tx, rx] = make_shutdown_signal();
        // The sender is kept so stop_feed can signal shutdown later. If it were dropped here, the
        // receiver would see a gone sender.
        shutdown_ = std::move(tx);
        auto result = block_on(connect_ibkr_and_subscribe(symbol, args, std::move(rx)));
        ASSERT_TRUE(result) << result.error().message();
        ch_ = std::move(*result);
        // Requests are matched by message id: 10 is stored as depth, 97 as ticks, 1 as data and 9
        // as details. Their request ids are needed later to address frames and to check
        // cancellations.
        auto depth = gw_->wait_for_request(10, WAIT);
        auto ticks = gw_->wait_for_request(97, WAIT);
        auto data = gw_->wait_for_request(1, WAIT);
        auto details = gw_->wait_for_request(9, WAIT);
        ASSERT_TRUE(depth && ticks && data && details);
        depth_ = *depth;
        ticks_ = *ticks;
        data_ = *data;
        details_ = *details;
        // The feed tasks log "active" only after subscribing. Waiting for all three lines makes
        // sure frames sent by a test reach live subscriptions.
        ASSERT_TRUE(logs_->wait_for("RT Volume subscription active", WAIT));
        ASSERT_TRUE(logs_->wait_for("Market depth subscription active", WAIT));
        ASSERT_TRUE(logs_->wait_for("Trade tick subscription active", WAIT));
    }
    simkit::FakeGateway& gw() { return *gw_; }
    // Sends true and then drops the sender, so the feed sees both a shutdown request and a gone
    // sender.
    void stop_feed() {
        shutdown_.send(true);
        shutdown_.reset();
    }
    // Compares the first exact match of each line. It is false if either line is missing, not only
    // when they come in the wrong order.
    [[nodiscard]] bool logged_before(const std::string& a, const std::string& b) const {
        auto lines = feed_lines(*logs_);
        auto ia = std::find(lines.begin(), lines.end(), a);
        auto ib = std::find(lines.begin(), lines.end(), b);
        return ia != lines.end() && ib != lines.end() && ia < ib;
    }

    Runtime rt_{4};
    log::ScopedLogCapture logs_;
    // Held by pointer so start() can build the gateway with per-test options after the fixture
    // exists.
    std::unique_ptr<simkit::FakeGateway> gw_;
    ShutdownSender shutdown_;
    IbkrChannels ch_;
    // The recorded requests found by start(), indexed by message id as described there.
    simkit::RecordedRequest depth_, ticks_, data_, details_;
};

TEST_F(DirectFeed, RequestsAsTheGatewayRecordsThem) {
    start();
    const std::string d = std::to_string(depth_.req_id());
    // Each request is compared field for field with what the gateway parsed. The request id taken
    // from the recording is placed back in its slot, so only the layout is fixed and not the id
    // value.
    EXPECT_EQ(depth_.fields, (simkit::Fields{"10", "5", d, "0", "AAPL", "STK", "", "0", "", "", "SMART",
                                         "", "USD", "", "", "7", "1", ""}));
    const std::string t = std::to_string(ticks_.req_id());
    EXPECT_EQ(ticks_.fields, (simkit::Fields{"97", t, "0", "AAPL", "STK", "", "0", "", "", "SMART", "",
                                         "USD", "", "", "AllLast", "0", "0"}));
    const std::string m = std::to_string(data_.req_id());
    EXPECT_EQ(data_.fields,
              (simkit::Fields{"1",     "11", m,     "0", "AAPL", "STK", "",    "0", "",  "",
                          "SMART", "",   "USD", "",  "",     "0",   "233", "0", "0", ""}));
    // Only the symbol, exchange and currency fields of the details request are checked.
    EXPECT_EQ(details_.field(4), "AAPL");
    EXPECT_EQ(details_.field(10), "SMART");
    EXPECT_EQ(details_.field(12), "USD");
    EXPECT_TRUE(ch_.connected->load());

    // The log order shows depth is subscribed before trades and trades before RT Volume. The depth
    // "active" line comes after its subscribe line.
    EXPECT_TRUE(
        logged_before("INFO Subscribing to market depth for AAPL (7 rows, smart_depth=true)",
                      "INFO Subscribing to tick-by-tick trades for AAPL"));
    EXPECT_TRUE(logged_before("INFO Subscribing to tick-by-tick trades for AAPL",
                              "INFO Subscribing to RT Volume for AAPL"));
    EXPECT_TRUE(
        logged_before("INFO Subscribing to market depth for AAPL (7 rows, smart_depth=true)",
                      "INFO Market depth subscription active for AAPL"));
}

TEST_F(DirectFeed, DepthRowsNoticesAndErrors) {
    start();
    int id = depth_.req_id();
    // The first row arrives as a plain depth frame, the others as L2 frames. Between them come two
    // error frames for the same request id.
    gw().send(simkit::depth_frame(id, 3, 0, 1, "12.5", "300.0"));
    gw().send(simkit::error_frame(id, 2152, "Exchanges - Depth: IEX; Top: BYX"));
    gw().send(simkit::error_frame(id, 317, "Market depth data has been RESET"));
    gw().send(simkit::depth_l2_frame(id, 0, "ARCA", 2, 0, "12.6", "100.9"));
    gw().send(simkit::depth_l2_frame(id, 1, "NSDQ", 5, 1, "12.4", "Infinity"));

    // The plain row has an empty exchange. Its size "300.0" becomes 300.
    EXPECT_EQ(recv(ch_.depth_rx),
              (DepthUpdate{"", 12.5, 300, 3, BookSide::Bid, DepthOperation::Insert}));
    // The L2 size "100.9" truncates to 100.
    EXPECT_EQ(recv(ch_.depth_rx),
              (DepthUpdate{"ARCA", 12.6, 100, 0, BookSide::Ask, DepthOperation::Delete}));
    // A size sent as "Infinity" saturates to the int64 maximum instead of failing the row.
    EXPECT_EQ(recv(ch_.depth_rx),
              (DepthUpdate{"NSDQ", 12.4, std::numeric_limits<std::int64_t>::max(), 1, BookSide::Bid,
                           DepthOperation::Update}));
    // Code 2152 is logged as a notice with its bare text, and 317 as an error carrying "TWS error
    // 317". Neither one ends the depth stream, since rows after them still arrive.
    EXPECT_TRUE(logged_before("WARN Depth notice for AAPL: Exchanges - Depth: IEX; Top: BYX",
                              "WARN Depth error for AAPL: TWS error 317: Market depth data has "
                              "been RESET"));
    // Error frames on the depth request leave the connection flag set.
    EXPECT_TRUE(ch_.connected->load());
}

TEST_F(DirectFeed, TradesAndTradeErrors) {
    start();
    int id = ticks_.req_id();
    // An error on the tick request is logged but does not stop the trades that follow.
    gw().send(simkit::error_frame(id, 10189, "Failed to request tick-by-tick data"));
    gw().send(simkit::tick_by_tick_frame(id, 1700000000, "187.25", "250.9", "NASDAQ"));
    gw().send(simkit::tick_by_tick_frame(id, 9 * 3600 + 5 * 60 + 7, "187.3", "NaN", ""));
    EXPECT_EQ(recv(ch_.trade_rx), (TradePrint{"22:13:20", "NASDAQ", 187.25, 250}));
    // Time 9*3600+5*60+7 formats as 09:05:07. A "NaN" size becomes 0 and an empty exchange stays
    // empty.
    EXPECT_EQ(recv(ch_.trade_rx), (TradePrint{"09:05:07", "", 187.3, 0}));
    EXPECT_TRUE(
        logs_->contains("Trade tick error for AAPL: TWS error 10189: Failed to request "
                        "tick-by-tick data"));
}

TEST_F(DirectFeed, VolumeAndVwapSequence) {
    start();
    int id = data_.req_id();
    // The RT Volume string carries VWAP 9.5. Its other fields, including the 900, are not used for
    // the volume.
    gw().send(simkit::tick_string_frame(id, 48, "187.1;100;1700000000000;900;9.5;true"));
    // Volume arrives on its own size tick. The expected stats show 1000 turned into 100000.0, and
    // later "0.5" into 50.0, so the size is multiplied by 100.
    gw().send(simkit::tick_size_frame(id, 8, "1000"));
    // Ignored without a line: other size, string and price ticks, notices, bad texts.
    gw().send(simkit::tick_size_frame(id, 0, "300"));
    gw().send(simkit::tick_string_frame(id, 45, "1700000000"));
    gw().send(simkit::tick_price_frame(id, 4, "187.2", "5"));
    gw().send(simkit::tick_generic_frame(id, 49, "0"));
    gw().send(simkit::error_frame(id, 354, "Requested market data is not subscribed"));
    // This and the next string tick have no valid fifth field, so they send nothing. The one after
    // updates VWAP to 10.5.
    gw().send(simkit::tick_string_frame(id, 48, "1;2;3;4"));
    gw().send(simkit::tick_string_frame(id, 48, "1;2;3;4; 5"));
    gw().send(simkit::tick_string_frame(id, 48, ";;;;10.5"));
    gw().send(simkit::tick_size_frame(id, 8, "1200"));
    gw().send(simkit::tick_size_frame(id, 8, "0.5"));

    // The first stats are sent before any volume is known, so volume starts at 0.0. Each later
    // message repeats the last value of the field that did not change.
    EXPECT_EQ(recv(ch_.volume_rx), (VolumeStats{0.0, 9.5}));
    EXPECT_EQ(recv(ch_.volume_rx), (VolumeStats{100000.0, 9.5}));
    EXPECT_EQ(recv(ch_.volume_rx), (VolumeStats{100000.0, 10.5}));
    EXPECT_EQ(recv(ch_.volume_rx), (VolumeStats{120000.0, 10.5}));
    EXPECT_EQ(recv(ch_.volume_rx), (VolumeStats{50.0, 10.5}));
    // The ignored ticks and error 354 leave no warning and no echo of their text in the log.
    for (const auto& line : feed_lines(*logs_)) {
        EXPECT_EQ(line.find("WARN"), std::string::npos) << line;
        EXPECT_EQ(line.find("Requested market data"), std::string::npos) << line;
    }
}

// One contract-details answer: the symbol to ask for, the single item the channel should carry
// (nullopt for none), and a log line that must appear.
struct DetailsCase {
    const char* name;
    const char* symbol;
    std::optional<ContractSummary> item;
    const char* line;
};

// Reuses DirectFeed's setup with a parameter, so each case connects with its own gateway options.
class ContractDetailsTask : public DirectFeed, public testing::WithParamInterface<DetailsCase> {};

TEST_P(ContractDetailsTask, SendsOneItemAndEnds) {
    simkit::GatewayOptions options;
    // Runs inside the fake gateway for every request it records. Only details requests, message id
    // 9, are answered, and they are sent back on the session that asked.
    options.on_request = [](simkit::FakeGateway& g, const simkit::RecordedRequest& r) {
        if (r.msg_id() != 9) return;
        // Field 4 of the details request holds the symbol, as the fixture test checks for AAPL.
        std::string symbol = r.field(4);
        if (symbol == "AAPL") {
            g.send(simkit::contract_data_frame(r.req_id(),
                                           {"AAPL", "APPLE INC", "Technology", "Computers"}),
                   r.session);
            // A second AAPL item is sent. The test expects only the first to reach the channel.
            g.send(simkit::contract_data_frame(r.req_id(), {"AAPL", "Second", "Other", "Other"}),
                   r.session);
        } else if (symbol == "EMPTY") {
            g.send(simkit::contract_data_frame(r.req_id(), {"EMPTY", "", "", ""}), r.session);
        } else if (symbol == "ZZZZ") {
            // ZZZZ gets an error and no end frame, so the task must finish on the error alone.
            g.send(simkit::error_frame(r.req_id(), 200, "No security definition has been found"),
                   r.session);
            return;
        }
        // AAPL, EMPTY and any other symbol (NONE) get an end frame. For NONE it is the only frame,
        // which yields "no contract details".
        g.send(simkit::contract_data_end_frame(r.req_id()), r.session);
    };
    start(options, GetParam().symbol);
    // Exactly one item is sent in every case: a summary or nullopt.
    EXPECT_EQ(recv(ch_.contract_rx),
              std::optional<std::optional<ContractSummary>>(std::in_place, GetParam().item));
    // After that one item the channel closes, even for AAPL where a second item was sent.
    EXPECT_TRUE(closes(ch_.contract_rx));
    EXPECT_TRUE(logs_->contains(GetParam().line)) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ContractDetailsTask,
    testing::Values(DetailsCase{"FirstOfSeveral", "AAPL",
                                ContractSummary{"APPLE INC", "Technology", "Computers"},
                                "AAPL: APPLE INC | Technology / Computers"},
                    DetailsCase{"EmptyTexts", "EMPTY", ContractSummary{}, "EMPTY:  |  / "},
                    DetailsCase{"None", "NONE", std::nullopt, "No contract details found for NONE"},
                    DetailsCase{
                        "Error", "ZZZZ", std::nullopt,
                        "Failed to fetch contract details for ZZZZ: TWS error 200: No security "
                        "definition has been found"}),
    [](const auto& info) { return info.param.name; });

TEST_F(DirectFeed, LostConnectionEndsEveryStream) {
    start();
    // Closing every session at the gateway stands for a lost connection.
    gw().drop_connections();
    EXPECT_TRUE(closes(ch_.depth_rx));
    EXPECT_TRUE(closes(ch_.trade_rx));
    EXPECT_TRUE(closes(ch_.volume_rx));
    // The pending details request answers nullopt instead of leaving the channel empty.
    EXPECT_EQ(recv(ch_.contract_rx),
              std::optional<std::optional<ContractSummary>>(std::in_place, std::nullopt));
    EXPECT_FALSE(ch_.connected->load());
    EXPECT_TRUE(logs_->wait_for("RT Volume stream ended for AAPL", WAIT));
    // Either form of the depth line is accepted: with the WARN level prefix or without it.
    EXPECT_TRUE(logs_->contains("WARN Market depth stream ended for AAPL") ||
                logs_->contains("Market depth stream ended for AAPL"));
    EXPECT_TRUE(logs_->contains("Trade tick stream ended for AAPL"));
    EXPECT_TRUE(logs_->contains("Failed to fetch contract details for AAPL: Connection to TWS"));
    // No "receiver dropped" line, so these streams ended because the connection was lost, not
    // because a receiver went away.
    EXPECT_FALSE(logs_->contains("receiver dropped"));
}

TEST_F(DirectFeed, FeedStopCancelsThenClosesWithoutStreamLines) {
    start();
    stop_feed();
    auto c1 = gw().wait_for_request(11, WAIT);
    auto c2 = gw().wait_for_request(98, WAIT);
    auto c3 = gw().wait_for_request(2, WAIT);
    ASSERT_TRUE(c1 && c2 && c3);
    // Each cancel carries the request id of the subscription it ends: 11 for depth, 98 for ticks,
    // 2 for market data.
    EXPECT_EQ(c1->fields, (simkit::Fields{"11", "1", std::to_string(depth_.req_id()), "1"}));
    EXPECT_EQ(c2->fields, (simkit::Fields{"98", std::to_string(ticks_.req_id())}));
    EXPECT_EQ(c3->fields, (simkit::Fields{"2", "2", std::to_string(data_.req_id())}));
    // After the cancels the session is closed, and only then is the release logged.
    EXPECT_TRUE(gw().wait_until_no_open_sessions(WAIT));
    EXPECT_TRUE(logs_->wait_for("IBKR direct connection released for AAPL", WAIT));
    EXPECT_FALSE(ch_.connected->load());
    EXPECT_TRUE(closes(ch_.depth_rx));
    EXPECT_TRUE(closes(ch_.trade_rx));
    EXPECT_TRUE(closes(ch_.volume_rx));
    // All four channels close without any further item.
    EXPECT_TRUE(closes(ch_.contract_rx));  // the outstanding details request sent nothing
    // A stop that was asked for gives no warning line, which is what separates it from a lost
    // connection.
    for (const auto& line : feed_lines(*logs_))
        EXPECT_EQ(line.rfind("WARN", 0), std::string::npos) << line;
    for (const auto& l : logs_->lines()) {
        if (l.message == "IBKR direct connection released for AAPL") {
            // The release line is logged under the ibkr_client target.
            EXPECT_EQ(l.target, "tarnwick::ibkr_client");
        }
    }
}

TEST_F(DirectFeed, GoneReceiversEndTheirTasks) {
    start();
    // Only the receivers are dropped. The tasks notice when they next try to send, so one frame is
    // sent to each stream below.
    ch_.depth_rx.reset();
    ch_.trade_rx.reset();
    ch_.volume_rx.reset();
    gw().send(simkit::depth_frame(depth_.req_id(), 0, 0, 1, "1", "1"));
    gw().send(simkit::tick_by_tick_frame(ticks_.req_id(), 0, "1", "1", "X"));
    gw().send(simkit::tick_string_frame(data_.req_id(), 48, ";;;;2"));
    EXPECT_TRUE(logs_->wait_for("RT Volume stream ended for AAPL", WAIT));
    EXPECT_TRUE(logs_->wait_for("Trade tick stream ended for AAPL", WAIT));
    EXPECT_TRUE(logs_->wait_for("Market depth stream ended for AAPL", WAIT));
    // In each stream the debug line about the dropped receiver comes before its warning that the
    // stream ended.
    EXPECT_TRUE(logged_before("DEBUG Depth receiver dropped for AAPL",
                              "WARN Market depth stream ended for AAPL"));
    EXPECT_TRUE(logged_before("DEBUG Trade receiver dropped for AAPL",
                              "WARN Trade tick stream ended for AAPL"));
    EXPECT_TRUE(logged_before("DEBUG RtVolume receiver dropped for AAPL",
                              "WARN RT Volume stream ended for AAPL"));
    // The flag is cleared right after the line.
    ASSERT_TRUE(eventually([&] { return !ch_.connected->load(); }, 5s));
    // The live subscriptions are cancelled at the gateway; the connection stays up.
    EXPECT_TRUE(gw().wait_for_request(11, WAIT));
    // The cancels for ticks (98) and market data (2) are expected as for a stop, while one session
    // stays open.
    EXPECT_TRUE(gw().wait_for_request(98, WAIT));
    EXPECT_TRUE(gw().wait_for_request(2, WAIT));
    EXPECT_EQ(gw().open_sessions(), 1);
}

TEST_F(DirectFeed, VolumeReceiverGoneOnAVolumeTick) {
    start();
    ch_.volume_rx.reset();
    // A volume size tick, not a string tick, hits the gone receiver here. The log then names the
    // volume receiver instead of the RtVolume one from the test before.
    gw().send(simkit::tick_size_frame(data_.req_id(), 8, "5"));
    EXPECT_TRUE(logs_->wait_for("RT Volume stream ended for AAPL", WAIT));
    EXPECT_TRUE(logged_before("DEBUG Volume receiver dropped for AAPL",
                              "WARN RT Volume stream ended for AAPL"));
}

TEST_F(DirectFeed, FullDepthChannelWaitsThenGoesOn) {
    start();
    // A full channel makes the depth task wait instead of dropping rows, so all 1100 arrive.
    constexpr int rows = 1100;  // more than the channel's 1000
    for (int i = 0; i < rows; ++i)
        gw().send(simkit::depth_frame(depth_.req_id(), i, 0, 1, "10", std::to_string(i + 1)));
    for (int i = 0; i < rows; ++i) {
        auto u = recv(ch_.depth_rx);
        ASSERT_TRUE(u) << i;
        // Positions come out in send order 0 to 1099, so nothing was lost or reordered while the
        // sender waited.
        ASSERT_EQ(u->position, i);
    }
}

TEST_F(DirectFeed, StopWhileWaitingForRoomEndsSilently) {
    start();
    // 1010 rows are more than the channel holds, so the depth task has to wait to send.
    for (int i = 0; i < 1010; ++i) gw().send(simkit::depth_frame(depth_.req_id(), i, 0, 1, "10", "1"));
    // Loopback delivers the rows at once: the channel fills and the task blocks.
    ASSERT_TRUE(eventually([&] {
        // Waits until the channel is exactly full and the one depth sender is parked, so the stop
        // below lands while the task is blocked sending.
        return ch_.depth_rx.queued() == DEPTH_CHANNEL_CAPACITY &&
               ch_.depth_rx.parked_senders() == 1;
    }));
    // Shutdown while the task is blocked still sends the depth cancel and releases the connection.
    stop_feed();
    EXPECT_TRUE(gw().wait_for_request(11, WAIT));
    EXPECT_TRUE(logs_->wait_for("IBKR direct connection released", WAIT));
    // Closing may take longer while the rows still queued drain, hence the longer bound.
    EXPECT_TRUE(closes(ch_.depth_rx, 10s));
    // A stop during the wait ends without the stream-ended warning, as an ordinary stop does.
    EXPECT_FALSE(logs_->contains("Market depth stream ended"));
}

// The tasks on a connection that is already gone: the request cannot be made.
TEST(IbkrTasks, RequestsOnALostConnectionFail) {
    Runtime rt(3);
    log::ScopedLogCapture logs;
    simkit::FakeGateway gw;
    // A bare client with id 1 is used, without the retry or subscribe path, so each task can be
    // called directly.
    auto client = block_on(tws::Client::connect(fmt::format("127.0.0.1:{}", gw.port()), 1));
    ASSERT_TRUE(client);
    gw.drop_connections();
    // Waits until the client itself knows the connection is gone before any task runs.
    ASSERT_TRUE(eventually([&] { return !(*client)->is_connected(); }, 1s));
    auto [stx, srx] = make_shutdown_signal();
    // Only the depth task receives this flag, and it clears it when its subscription fails.
    auto flag = std::make_shared<std::atomic<bool>>(true);

    auto [dtx, drx] = make_channel<DepthUpdate>(DEPTH_CHANNEL_CAPACITY);
    // Each task returns once its request fails and closes its channel. block_on does not hang.
    block_on(subscribe_market_depth(*client, tws::stock_contract("AAPL"), 5, "AAPL", std::move(dtx),
                                    flag, srx));
    EXPECT_FALSE(flag->load());
    EXPECT_TRUE(closes(drx));
    auto [ttx, trx] = make_channel<TradePrint>(TRADE_CHANNEL_CAPACITY);
    block_on(
        subscribe_trade_ticks(*client, tws::stock_contract("AAPL"), "AAPL", std::move(ttx), srx));
    auto [vtx, vrx] = make_channel<VolumeStats>(VOLUME_CHANNEL_CAPACITY);
    block_on(
        subscribe_rt_volume(*client, tws::stock_contract("AAPL"), "AAPL", std::move(vtx), srx));
    auto [ctx, crx] = make_channel<std::optional<ContractSummary>>(CONTRACT_CHANNEL_CAPACITY);
    block_on(fetch_contract_details("AAPL", *client, std::move(ctx), srx));
    // Details still answer nullopt, so a reader of that channel is not left waiting.
    EXPECT_EQ(recv(crx),
              std::optional<std::optional<ContractSummary>>(std::in_place, std::nullopt));

    const std::string why = "Not connected to TWS at 127.0.0.1:" + std::to_string(gw.port());
    // The three subscriptions log at ERROR, while the details failure is only a WARN. Each message
    // carries the client's "Not connected" error with the address.
    EXPECT_EQ(feed_lines(*logs), (std::vector<std::string>{
                                     "ERROR Failed to subscribe to market depth for AAPL: " + why,
                                     "ERROR Failed to subscribe to trades for AAPL: " + why,
                                     "ERROR Failed to subscribe to RT Volume for AAPL: " + why,
                                     "WARN Failed to fetch contract details for AAPL: " + why,
                                 }));
}

// Wraps release_direct_connection so a test can see it finish through done, without blocking on
// it.
boost::asio::awaitable<void> release_then_mark(ShutdownReceiver rx, ConnectedFlag flag,
                                               std::atomic<bool>* done) {
    co_await release_direct_connection("MSFT", std::move(rx), std::move(flag), nullptr);
    done->store(true);
}

TEST(ReleaseDirectConnection, WaitsForTrueOrAGoneSender) {
    Runtime rt(2);
    log::ScopedLogCapture logs;
    {
        // Set before the task first runs: released at once.
        auto [tx, rx] = make_shutdown_signal();
        auto flag = std::make_shared<std::atomic<bool>>(true);
        tx.send(true);
        // Shutdown was already true when the task started, so it returns at once and clears the
        // flag.
        block_on(release_direct_connection("AAPL", std::move(rx), flag, nullptr));
        EXPECT_FALSE(flag->load());
    }
    {
        // A change to false keeps it waiting; true then releases.
        auto [tx, rx] = make_shutdown_signal();
        auto flag = std::make_shared<std::atomic<bool>>(true);
        std::atomic<bool> done{false};
        // The task runs on a worker strand so the test can let it run to its wait and check the
        // state between changes.
        const auto strand = make_worker_strand();
        spawn_on(strand, release_then_mark(std::move(rx), flag, &done));
        // drain_strand lets the task run until it is waiting for the first change.
        drain_strand(strand);  // waiting for the first change
        tx.send(false);
        // Sending false counts as a change, but the task goes back to waiting, so it has not
        // finished and the flag stays set.
        drain_strand(strand);  // the change seen, and waiting again
        EXPECT_FALSE(done.load());
        EXPECT_TRUE(flag->load());
        tx.send(true);
        // Now true is sent, and the task must finish and clear the flag.
        ASSERT_TRUE(eventually([&] { return done.load(); }, 5s));
        EXPECT_FALSE(flag->load());
    }
    {
        // The sender gone without a change: released.
        auto [tx, rx] = make_shutdown_signal();
        auto flag = std::make_shared<std::atomic<bool>>(true);
        // Dropping the sender with no value sent also releases the connection.
        tx.reset();
        block_on(release_direct_connection("TSLA", std::move(rx), flag, nullptr));
        EXPECT_FALSE(flag->load());
    }
    // Each of the three releases (AAPL, MSFT, TSLA) logs its line once.
    EXPECT_EQ(logs->count("IBKR direct connection released for"), 3u);
}

}  // namespace
}  // namespace tarnwick
