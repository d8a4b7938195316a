/*
 * Tests decode_message, which turns a frame's fields, message id first, into an IncomingMessage.
 * Market data comes back as a RoutedItem carrying a req_id and one item type; errors, handshake
 * and contract messages stand alone; unused or unknown ids become SkippedMessage; malformed fields
 * give an error result rather than an exception. Frames mostly come from the simkit builders.
 * decode_server_hello and the request encoders' exact field lists are checked as well.
 */
#include "tws/messages.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "simkit/fake_gateway.hpp"

namespace tarnwick::tws {
namespace {


// decode_message takes string_views; they point into fields, which outlives the call.
Result<IncomingMessage> decode(const std::vector<std::string>& fields) {
    std::vector<std::string_view> views(fields.begin(), fields.end());
    return decode_message(views);
}

// Unwraps step by step: the result, then a RoutedItem with the wanted req_id, then a T. At the
// first step that fails it records a failure and returns a default T, so the caller's later checks
// run on default values instead of dereferencing null.
template <class T>
T routed(const std::vector<std::string>& fields, int want_req_id) {
    auto m = decode(fields);
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    if (!m) return {};
    auto* r = std::get_if<RoutedItem>(&*m);
    EXPECT_NE(r, nullptr);
    if (r == nullptr) return {};
    EXPECT_EQ(r->req_id, want_req_id);
    auto* item = std::get_if<T>(&r->item);
    EXPECT_NE(item, nullptr);
    return item ? *item : T{};
}

TEST(DecodeMessage, DepthRows) {
    auto row = routed<DepthRow>(simkit::depth_frame(7, 3, 0, 1, "12.5", "300"), 7);
    EXPECT_EQ(row.position, 3);
    EXPECT_EQ(row.operation, 0);
    EXPECT_EQ(row.side, 1);
    EXPECT_EQ(row.price, 12.5);
    EXPECT_EQ(row.size, 300.0);

    auto l2 = routed<DepthRowL2>(simkit::depth_l2_frame(8, 1, "ARCA", 2, 0, "10.01", "0.5"), 8);
    EXPECT_EQ(l2.market_maker, "ARCA");
    EXPECT_EQ(l2.operation, 2);
    EXPECT_EQ(l2.side, 0);
    EXPECT_EQ(l2.size, 0.5);
    EXPECT_TRUE(l2.is_smart_depth);

    // Older layouts leave out the smart-depth flag.
    auto old = simkit::depth_l2_frame(8, 1, "NSDQ", 1, 1, "1", "2");
    // Dropping the last field gives the older layout, and the flag then reads as false.
    old.pop_back();
    EXPECT_FALSE(routed<DepthRowL2>(old, 8).is_smart_depth);
}

TEST(DecodeMessage, TicksAndTrades) {
    auto trade =
        routed<Trade>(simkit::tick_by_tick_frame(4, 80000, "187.5", "250.9", "NASDAQ", 3, "@"), 4);
    EXPECT_EQ(trade.tick_type, "AllLast");
    // time keeps the builder's 80000 as its count since the epoch.
    EXPECT_EQ(trade.time.time_since_epoch().count(), 80000);
    EXPECT_EQ(trade.price, 187.5);
    EXPECT_EQ(trade.size, 250.9);
    EXPECT_EQ(trade.exchange, "NASDAQ");
    EXPECT_EQ(trade.special_conditions, "@");
    EXPECT_TRUE(trade.past_limit);
    EXPECT_TRUE(trade.unreported);

    auto size = routed<TickSize>(simkit::tick_size_frame(5, 8, "1000"), 5);
    EXPECT_EQ(size.tick_type, 8);
    EXPECT_EQ(size.size, 1000.0);
    // An empty size field decodes as NaN rather than failing.
    EXPECT_TRUE(std::isnan(routed<TickSize>(simkit::tick_size_frame(5, 0, ""), 5).size));

    auto text = routed<TickString>(simkit::tick_string_frame(5, 48, "1;2;3;4;5;true"), 5);
    EXPECT_EQ(text.tick_type, 48);
    EXPECT_EQ(text.value, "1;2;3;4;5;true");

    auto price = routed<TickPrice>(simkit::tick_price_frame(5, 4, "Infinity", "100"), 5);
    // A price of "Infinity" is kept, not refused.
    EXPECT_TRUE(std::isinf(price.price));
    EXPECT_EQ(routed<TickGeneric>(simkit::tick_generic_frame(5, 49, "0"), 5).tick_type, 49);
}

TEST(DecodeMessage, ErrorsAndHandshakeMessages) {
    auto m = decode(simkit::error_frame(-1, 2104, "Market data farm connection is OK:usfarm"));
    ASSERT_TRUE(m);
    auto& err = std::get<ErrorMessage>(*m);
    EXPECT_EQ(err.req_id, -1);
    EXPECT_EQ(err.code, 2104);
    EXPECT_EQ(err.message, "Market data farm connection is OK:usfarm");

    // Without the trailing advanced-reject field.
    auto shorter = decode({"4", "2", "3", "200", "No security definition"});
    ASSERT_TRUE(shorter);
    EXPECT_EQ(std::get<ErrorMessage>(*shorter).code, 200);

    auto next = decode({"9", "1", "17"});
    ASSERT_TRUE(next);
    EXPECT_EQ(std::get<NextValidId>(*next).order_id, 17);
    auto accounts = decode({"15", "1", "DU1,DU2"});
    ASSERT_TRUE(accounts);
    EXPECT_EQ(std::get<ManagedAccounts>(*accounts).accounts, "DU1,DU2");
    auto end = decode(simkit::contract_data_end_frame(9));
    ASSERT_TRUE(end);
    EXPECT_EQ(std::get<ContractDataEndMessage>(*end).req_id, 9);
}

TEST(DecodeMessage, ContractData) {
    auto fields = simkit::contract_data_frame(6, {.symbol = "AAPL",
                                              .long_name = "APPLE INC",
                                              .industry = "Technology",
                                              .category = "Computers"});
    auto m = decode(fields);
    ASSERT_TRUE(m) << m.error().message();
    auto& data = std::get<ContractDataMessage>(*m);
    EXPECT_EQ(data.req_id, 6);
    EXPECT_EQ(data.details.contract.symbol, "AAPL");
    // con_id, the sec id and the stock type come from contract_data_frame's own values, not from
    // the fields set here.
    EXPECT_EQ(data.details.contract.con_id, 265598);
    EXPECT_EQ(data.details.long_name, "APPLE INC");
    EXPECT_EQ(data.details.industry, "Technology");
    EXPECT_EQ(data.details.category, "Computers");
    ASSERT_EQ(data.details.sec_id_list.size(), 1u);
    EXPECT_EQ(data.details.sec_id_list[0].second, "US0378331005");
    EXPECT_EQ(data.details.stock_type, "COMMON");
    EXPECT_EQ(data.details.suggested_size_increment, 100.0);

    // A secIdList count larger than the frame can hold is refused, not trusted.
    auto lying = fields;
    // Index 30 holds the secIdList count. A billion entries cannot fit in the frame, and -1 is
    // refused too. contract_data_req_id still reads req id 6 from the refused frame.
    lying[30] = "1000000000";
    EXPECT_FALSE(decode(lying));
    auto negative = fields;
    negative[30] = "-1";
    EXPECT_FALSE(decode(negative));
    EXPECT_EQ(contract_data_req_id(std::vector<std::string_view>(lying.begin(), lying.end())), 6);
}

TEST(DecodeMessage, MalformedMessagesFailWithoutThrowing) {
    // Each frame breaks one rule: a missing or non-numeric field, an id beyond int range, or a
    // truncated error or contract data frame. Each must yield an error result.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"x"},
        {"12", "1", "7", "3", "0", "1", "12.5"},            // size missing
        {"12", "1", "7", "three", "0", "1", "12.5", "1"},   // position not a number
        {"13", "1", "7", "1", "MM", "0", "0", "abc", "1"},  // price not a number
        {"2", "6", "99999999999", "8", "1"},                // request id out of range
        {"99", "1", "2", "soon", "1", "1", "0", "X", ""},   // time not a number
        {"4", "2"},                                         // error without fields
        {"10", "6", "AAPL"},                                // truncated contract data
    };
    for (const auto& fields : bad) EXPECT_FALSE(decode(fields)) << fields.size();
}

TEST(DecodeMessage, UnknownAndUnusedIdsAreSkipped) {
    // Id 99, which fails above on a non-numeric time, is skipped with these fields, as are an
    // unused id and an unknown one.
    for (auto fields : std::vector<std::vector<std::string>>{{"58", "1", "5", "1"},
                                                             {"81", "5", "0.01", "9c0001", "3"},
                                                             {"1000", "x"},
                                                             {"99", "4", "3", "1", "2", "3"}}) {
        auto m = decode(fields);
        ASSERT_TRUE(m);
        EXPECT_TRUE(std::holds_alternative<SkippedMessage>(*m));
    }
}

TEST(ServerHello, VersionTimeAndRedirect) {
    // A hello is the version and then the connection time. "-1" with an address is a redirect,
    // refused with "redirect" in the text, and a non-numeric version fails.
    std::vector<std::string_view> ok{"176", "20240307 13:56:35 Greenwich Mean Time"};
    auto hello = decode_server_hello(ok);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->server_version, 176);
    EXPECT_EQ(hello->connection_time, "20240307 13:56:35 Greenwich Mean Time");
    std::vector<std::string_view> redirect{"-1", "10.0.0.1:4002"};
    auto r = decode_server_hello(redirect);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("redirect"), std::string::npos);
    std::vector<std::string_view> garbage{"v176"};
    EXPECT_FALSE(decode_server_hello(garbage));
}

TEST(EncodeRequests, FieldOrderAtVersion176) {
    Contract c = stock_contract("AAPL");
    using F = Fields;
    // Each request is its message id, often a version, then every field in wire order, with empty
    // strings for unset ones; stock_contract fills AAPL, STK, SMART and USD.
    EXPECT_EQ(encode_start_api(1100), (F{"71", "2", "1100", ""}));
    EXPECT_EQ(encode_req_mkt_depth(3, c, 10, true),
              (F{"10", "5", "3", "0", "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "", "",
                 "10", "1", ""}));
    // The smart-depth flag is sent as "1" for true.
    EXPECT_EQ(encode_cancel_mkt_depth(3, true), (F{"11", "1", "3", "1"}));
    EXPECT_EQ(encode_req_tick_by_tick(4, c, "AllLast", 0, false),
              (F{"97", "4", "0", "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "", "",
                 "AllLast", "0", "0"}));
    EXPECT_EQ(encode_cancel_tick_by_tick(4), (F{"98", "4"}));
    EXPECT_EQ(encode_req_mkt_data(5, c, "233", false, false),
              (F{"1",     "11", "5",   "0", "AAPL", "STK", "",    "0", "",  "",
                 "SMART", "",   "USD", "",  "",     "0",   "233", "0", "0", ""}));
    EXPECT_EQ(encode_cancel_mkt_data(5), (F{"2", "2", "5"}));
    EXPECT_EQ(encode_req_contract_details(6, c),
              (F{"9", "8", "6", "0", "AAPL", "STK", "", "0", "", "", "SMART", "", "USD", "", "",
                 "0", "", "", ""}));
    using namespace std::string_literals;
    // The "API\0" prefix, then a framed version range: the length 9 counts the bytes of
    // "v100..176".
    EXPECT_EQ(encode_client_hello(), "API\0\0\0\0\x09v100..176"s);
}

}  // namespace
}  // namespace tarnwick::tws
