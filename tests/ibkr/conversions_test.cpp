/*
 * Table tests for the pure conversion helpers used by the gateway feed. They cover classifying
 * error texts as a busy client id, joining host and port, turning double sizes into int64 with
 * truncation and saturation, mapping depth rows to updates, formatting trade times in UTC,
 * building trade prints, and pulling the VWAP from an RT Volume string. Each test loops over
 * literal cases and names the failing input in the message.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ibkr/ibkr.hpp"

namespace tarnwick {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// Limits of int64, the values a saturating size conversion must return for out-of-range inputs.
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

TEST(IsClientIdInUseError, MarkersAreCaseSensitiveSubstrings) {
    // From the cases, three markers count: "326", "already in use" and "early eof". Each matches
    // as an exact-case substring anywhere in the text, so "13260" matches while "Early EOF",
    // "ALREADY IN USE" and "32 6" do not. An empty text is false.
    const std::pair<const char*, bool> cases[] = {
        {"TWS error 326: Unable to connect as the client id is already in use.", true},
        {"code 13260 from somewhere", true},  // inside a longer number still counts
        {"the id is already in use", true},
        {"The ID is Already In Use", false},
        {"ALREADY IN USE", false},
        {"API handshake with 127.0.0.1:4001 failed: early eof", true},
        {"Early EOF", false},
        {"Failed to connect to 127.0.0.1:4001: Connection refused", false},
        {"", false},
        {"32 6", false},
    };
    for (auto [text, expected] : cases)
        EXPECT_EQ(is_client_id_in_use_error(text), expected) << text;
}

TEST(IbkrAddress, DefaultsAndHostsUnchanged) {
    Args args;
    // Host and port are joined with a single colon and no brackets, so the IPv6 host "::1" gives
    // "::1:4001". Port 0 is kept as written.
    EXPECT_EQ(ibkr_address(args), "127.0.0.1:4001");
    args.host = "::1";
    EXPECT_EQ(ibkr_address(args), "::1:4001");
    args.host = "gw.example";
    args.port = 7497;
    EXPECT_EQ(ibkr_address(args), "gw.example:7497");
    args.port = 0;
    EXPECT_EQ(ibkr_address(args), "gw.example:0");
}

TEST(IbkrSizeToI64, TruncatesAndSaturates) {
    // Sizes truncate toward zero (250.9 gives 250, -7.9 gives -7), and NaN of either sign gives 0.
    // Values at or beyond ±2^63, infinities included, clamp to the int64 limits. 2^63 itself
    // clamps because int64 cannot hold it, while the largest double below it converts exactly.
    const std::pair<double, std::int64_t> cases[] = {
        {250.0, 250},
        {250.9, 250},
        {100.9, 100},
        {-0.5, 0},
        {-7.9, -7},
        {0.0, 0},
        {nan, 0},
        {-nan, 0},
        {1e19, i64_max},
        {inf, i64_max},
        {9223372036854775808.0, i64_max},              // 2^63
        {9223372036854774784.0, 9223372036854774784},  // largest double below 2^63
        {-1e19, i64_min},
        {-inf, i64_min},
        {-9223372036854775808.0, i64_min},  // -2^63
    };
    for (auto [size, expected] : cases) EXPECT_EQ(ibkr_size_to_i64(size), expected) << size;
}

TEST(DepthRowToUpdate, SideOperationNameAndSize) {
    struct Case {
        int side, operation;
        BookSide want_side;
        DepthOperation want_op;
    };
    // From the cases, side 1 is Bid and any other side (0, 2, -1) is Ask. Operation 0 is Insert, 2
    // is Delete, and every other value, negatives included, is Update.
    const Case cases[] = {
        {1, 0, BookSide::Bid, DepthOperation::Insert},
        {0, 2, BookSide::Ask, DepthOperation::Delete},
        {0, 1, BookSide::Ask, DepthOperation::Update},
        {2, 3, BookSide::Ask, DepthOperation::Update},
        {-1, -1, BookSide::Ask, DepthOperation::Update},
    };
    for (const auto& c : cases) {
        // The size 300.7 is expected as 300, truncated like ibkr_size_to_i64. Price, position and
        // exchange pass through unchanged.
        tws::DepthRowL2 row{4, "ARCA", c.operation, c.side, 12.5, 300.7, true};
        DepthUpdate u = depth_row_to_update(row);
        EXPECT_EQ(u, (DepthUpdate{"ARCA", 12.5, 300, 4, c.want_side, c.want_op}))
            << c.side << "/" << c.operation;
    }
    // A plain depth row has no exchange, so the update's exchange is empty.
    DepthUpdate plain = plain_depth_row_to_update(tws::DepthRow{3, 0, 1, 12.5, 300.0});
    EXPECT_EQ(plain, (DepthUpdate{"", 12.5, 300, 3, BookSide::Bid, DepthOperation::Insert}));

    // A NaN price is kept as NaN, which is checked with isnan since NaN never compares equal. A
    // NaN size becomes 0.
    DepthUpdate odd = depth_row_to_update(tws::DepthRowL2{0, "", 1, 1, nan, nan, false});
    EXPECT_TRUE(std::isnan(odd.price));
    EXPECT_EQ(odd.size, 0);
}

TEST(FormatTradeTime, UtcZeroPadded) {
    // Only the time of day modulo 86400 shows. 80000 s is 22*3600+13*60+20, and 1700000000 leaves
    // the same remainder 80000, so both give 22:13:20. -1 gives 23:59:59, so negative times wrap
    // backward instead of truncating toward zero. The int64 extremes still format without
    // overflow.
    const std::pair<std::int64_t, const char*> cases[] = {
        {80000, "22:13:20"},
        {1700000000, "22:13:20"},
        {9 * 3600 + 5 * 60 + 7, "09:05:07"},
        {0, "00:00:00"},
        {86400 * 20000, "00:00:00"},
        {-1, "23:59:59"},
        {std::numeric_limits<std::int64_t>::min(), "08:29:52"},
        {std::numeric_limits<std::int64_t>::max(), "15:30:07"},
    };
    for (auto [secs, text] : cases)
        EXPECT_EQ(format_trade_time(std::chrono::sys_seconds(std::chrono::seconds(secs))), text)
            << secs;
}

TEST(TradeToPrint, CopiesExchangeAndPriceConvertsSize) {
    tws::Trade t;
    t.time = std::chrono::sys_seconds(std::chrono::seconds(1700000000));
    t.price = 187.25;
    t.size = 1e19;
    t.exchange = "";
    // The exchange and price are copied as they are, while the size 1e19 saturates to the int64
    // maximum as in ibkr_size_to_i64.
    EXPECT_EQ(trade_to_print(t), (TradePrint{"22:13:20", "", 187.25, i64_max}));
}

TEST(ParseRtVolumeVwap, FifthFieldOnly) {
    // Only the fifth semicolon-separated field counts, and all of it must parse as a number. A
    // leading or trailing space, a second dot, letters or an empty field give nullopt, while a
    // leading "+", exponents and INF are accepted. Fields after the fifth are ignored.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"187.10;100;1700000000000;5000;187.1032;true", 187.1032},
        {"1;2;3;4", std::nullopt},
        {"1;2;3;4;", std::nullopt},
        {"1;2;3;4; 5", std::nullopt},
        {"1;2;3;4;5 ", std::nullopt},
        {";;;;7", 7.0},
        {"a;b;c;d;5.5;f;g", 5.5},
        {";;;;1.5e2;", 150.0},
        {";;;;-2", -2.0},
        {";;;;+2", 2.0},
        {";;;;INF", inf},
        {";;;;abc", std::nullopt},
        {";;;;1.2.3", std::nullopt},
        {"", std::nullopt},
    };
    for (auto [text, expected] : cases) EXPECT_EQ(parse_rt_volume_vwap(text), expected) << text;
    // NaN is checked apart from the table because an optional holding NaN never compares equal to
    // itself.
    auto not_a_number = parse_rt_volume_vwap(";;;;NaN");
    ASSERT_TRUE(not_a_number);
    EXPECT_TRUE(std::isnan(*not_a_number));
}

}  // namespace
}  // namespace tarnwick
