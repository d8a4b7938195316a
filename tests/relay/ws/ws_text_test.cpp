/*
 * Tests scan_ws_text, which reads a relay WebSocket text message into optional fields, and the
 * builders for the texts the client sends. Table cases show that only a top-level string "type"
 * counts, that the last of duplicate keys wins, and that text that is not one whole JSON value
 * gives no result at all. Other cases show how LULD bands are taken from "data", and that a very
 * deep nesting still parses.
 */
#include <string>

#include <gtest/gtest.h>

#include "relay/ws_text.hpp"

namespace tarnwick {
namespace {

// "json" says whether scan_ws_text returns a value at all, and "type" says what that value holds.
// A root that is not an object still parses but has no type. The case is kept as sent, so "ping"
// stays lower-case.
TEST(WsText, TypeIsTheTopLevelStringOnly) {
    struct Case {
        const char* text;
        bool json;
        std::optional<std::string> type;
    };
    // The last five cases are not a single valid JSON text (a bare word, trailing text, a missing
    // brace, empty input and a raw byte inside a string), so they must return nothing.
    const Case cases[] = {
        {R"({"type":"Ping"})", true, "Ping"},
        {R"( {"other":[1,{"type":"x"}],"type":"Status","more":{}} )", true, "Status"},
        {R"({"type":"ping"})", true, "ping"},
        {R"({"type":1})", true, std::nullopt},
        {R"({"type":{"type":"Ping"}})", true, std::nullopt},
        {R"({"type":"Ping","type":null})", true, std::nullopt},
        {R"({"type":null,"type":"Luld"})", true, "Luld"},
        {R"({"data":{"type":"Ping"}})", true, std::nullopt},
        {R"(["type","Ping"])", true, std::nullopt},
        {R"("Ping")", true, std::nullopt},
        {"42", true, std::nullopt},
        {"Ping", false, std::nullopt},
        {R"({"type":"Ping"} x)", false, std::nullopt},
        {R"({"type":"Ping")", false, std::nullopt},
        {"", false, std::nullopt},
        {"{\"type\":\"\xff\"}", false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto fields = scan_ws_text(c.text);
        // ASSERT ends the test at the first wrong parse result, before fields is dereferenced
        // below.
        ASSERT_EQ(fields.has_value(), c.json) << c.text;
        if (fields) {
            EXPECT_EQ(fields->type, c.type) << c.text;
        }
    }
}

// has_data is true whenever a top-level "data" key is present, even if it is null or an array. A
// limit that is missing or is not a number reads as 0.0. A second "data" replaces the first, so
// {"limit_up":1} then {"limit_down":2} gives up 0.0 and down 2.0. Limits nested deeper, or placed
// beside "data", are ignored, and key order does not matter.
TEST(WsText, LuldBandRules) {
    struct Case {
        const char* text;
        bool has_data;
        double up;
        double down;
    };
    const Case cases[] = {
        {R"({"type":"Luld","data":{"limit_up":105.25,"limit_down":95.5}})", true, 105.25, 95.5},
        {R"({"type":"Luld","data":{"limit_up":101.5}})", true, 101.5, 0.0},
        {R"({"type":"Luld","data":null})", true, 0.0, 0.0},
        {R"({"type":"Luld"})", false, 0.0, 0.0},
        {R"({"type":"Luld","data":{"limit_up":100,"limit_down":-3}})", true, 100.0, -3.0},
        {R"({"type":"Luld","data":{"limit_up":"101.5","limit_down":true}})", true, 0.0, 0.0},
        {R"({"type":"Luld","data":{"limit_up":18446744073709551615}})", true,
         18446744073709551615.0, 0.0},
        {R"({"type":"Luld","data":[1,2]})", true, 0.0, 0.0},
        {R"({"type":"Luld","data":{"x":{"limit_up":7}},"limit_up":8})", true, 0.0, 0.0},
        {R"({"type":"Luld","data":{"limit_up":{"v":1},"limit_down":2}})", true, 0.0, 2.0},
        {R"({"type":"Luld","data":{"limit_up":1},"data":{"limit_down":2}})", true, 0.0, 2.0},
        {R"({"data":{"limit_up":1},"symbol":"ABAT","type":"Luld"})", true, 1.0, 0.0},
    };
    for (const auto& c : cases) {
        auto fields = scan_ws_text(c.text);
        // Every text in this table is valid JSON, so a value must come back.
        ASSERT_TRUE(fields) << c.text;
        EXPECT_EQ(fields->has_data, c.has_data) << c.text;
        // Comparison is exact: each expected literal parses to the same double as the number in
        // the text, including the 20-digit integer.
        EXPECT_EQ(fields->limit_up, c.up) << c.text;
        EXPECT_EQ(fields->limit_down, c.down) << c.text;
    }
}

// 200000 opening and 200000 closing brackets under "x". The type must still be found, so the
// scanner has to cope with that depth of nesting.
TEST(WsText, DeepNestingNeedsNoDocument) {
    std::string text =
        R"({"type":"Status","x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
    auto fields = scan_ws_text(text);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->type, "Status");
}

TEST(WsText, ActionTextsAreCompactJson) {
    EXPECT_EQ(ws_action_text("subscribe", "ABAT"), R"({"action":"subscribe","symbol":"ABAT"})");
    EXPECT_EQ(ws_action_text("subscribe_luld", "BRK.B"),
              R"({"action":"subscribe_luld","symbol":"BRK.B"})");
    EXPECT_EQ(ws_action_text("subscribe", "A\"B\\C\n"),
              R"({"action":"subscribe","symbol":"A\"B\\C\n"})");
    EXPECT_EQ(ws_pong_text(), R"({"action":"pong"})");
}

}  // namespace
}  // namespace tarnwick
