/*
 * Tests parse_quic_url and its awaited forms. A table of URLs gives each the expected address,
 * server name or error text, and every case is parsed both directly and through the awaited form,
 * which must agree. Other tests install a HangingLookup to control name resolution. They show that
 * address literals and malformed URLs never reach the resolver, that shutdown ends a stuck lookup
 * with no result, that an answered lookup gives its first address, and that a full set of pending
 * lookups makes a new one fail at once.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "relay/quic_url.hpp"

#include "support/hanging_lookup.hpp"
#include "support/param_case_name.hpp"

namespace tarnwick {
namespace {

// One table row; error is empty when parsing must succeed.
struct UrlCase {
    std::string url;
    std::string address;  // "ip:port" as printed, empty when an error is expected
    std::string server_name;
    std::string error;
};

class ParseQuicUrl : public ::testing::TestWithParam<UrlCase> {};

// Prints an endpoint as the table writes it, with IPv6 in brackets: ::1 on port 4433 gives
// "[::1]:4433".
std::string printed(const boost::asio::ip::udp::endpoint& ep) {
    const auto a = ep.address();
    return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" +
           std::to_string(ep.port());
}

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The awaited parse, driven to its end on a context of its own.
Result<QuicTarget> parse_awaited(std::string url) {
    // A fresh context runs the coroutine for at most five seconds; an unfinished parse becomes a
    // failure instead of a hang.
    asio::io_context io;
    auto parsed = asio::co_spawn(io, parse_quic_url_async(std::move(url)), asio::use_future);
    io.run_for(5s);
    if (parsed.wait_for(0s) != std::future_status::ready) return fail("no answer");
    return parsed.get();
}

// Outer nullopt means the parse ended through shutdown with no result; fail("no answer") means it
// did not finish within the time given.
std::optional<Result<QuicTarget>> parse_until_shutdown(std::string url, ShutdownReceiver rx,
                                                       ShutdownSender* stop_after_start) {
    asio::io_context io;
    auto parsed =
        asio::co_spawn(io, parse_quic_url_unless_shutdown(std::move(url), rx), asio::use_future);
    // 20 ms lets the lookup start before the shutdown signal is sent.
    io.run_for(20ms);
    if (stop_after_start) stop_after_start->send(true);
    io.run_for(5s);
    if (parsed.wait_for(0s) != std::future_status::ready)
        return std::optional<Result<QuicTarget>>(fail("no answer"));
    return parsed.get();
}

TEST_P(ParseQuicUrl, GivesAddressAndServerNameOrTheError) {
    const auto& c = GetParam();
    auto parsed = parse_quic_url(c.url);
    // The awaited form reads the URL by the same rules.
    auto awaited = parse_awaited(c.url);
    // Both forms must succeed or fail together, with equal results or equal error text.
    ASSERT_EQ(bool(awaited), bool(parsed));
    if (awaited) {
        EXPECT_EQ(awaited->address, parsed->address);
        EXPECT_EQ(awaited->server_name, parsed->server_name);
    } else {
        EXPECT_EQ(awaited.error().message(), parsed.error().message());
    }
    if (c.error.empty()) {
        ASSERT_TRUE(parsed) << parsed.error().message();
        EXPECT_EQ(printed(parsed->address), c.address);
        EXPECT_EQ(parsed->server_name, c.server_name);
    } else {
        // The message is built only when the assertion fails, that is, when parsed holds a value.
        ASSERT_FALSE(parsed) << "parsed as " << printed(parsed->address);
        EXPECT_EQ(parsed.error().message(), c.error);
        // Parse errors carry no chained causes.
        EXPECT_TRUE(parsed.error().causes().empty());
    }
}

// The scheme check is case-sensitive and allows no leading space. A leading '+' is accepted on the
// port, so "+4433" gives 4433, while "++1", "-1", a space or a trailing path fail. Ports 0 and
// 65535 pass and 65536 is too large. An unbracketed IPv6 host splits at the last colon, so
// "2001:db8:0:0::1:4433" prints the compressed address but keeps the written text as server name.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseQuicUrl,
    ::testing::Values(
        UrlCase{"quic://192.0.2.7:4433", "192.0.2.7:4433", "192.0.2.7", ""},
        UrlCase{"quic://[::1]:4433", "[::1]:4433", "::1", ""},
        UrlCase{"quic://[2001:db8:0:0::1]:4433", "[2001:db8::1]:4433", "2001:db8::1", ""},
        // Unbracketed IPv6 splits at the last colon and keeps the host text as written.
        UrlCase{"quic://::1:4433", "[::1]:4433", "::1", ""},
        UrlCase{"quic://2001:db8:0:0::1:4433", "[2001:db8::1]:4433", "2001:db8:0:0::1", ""},
        UrlCase{"quic://192.0.2.7:+4433", "192.0.2.7:4433", "192.0.2.7", ""},
        UrlCase{"quic://127.0.0.1:0", "127.0.0.1:0", "127.0.0.1", ""},
        UrlCase{"quic://127.0.0.1:65535", "127.0.0.1:65535", "127.0.0.1", ""},
        UrlCase{"QUIC://host:4433", "", "", "QUIC URL must start with quic://"},
        UrlCase{"quic:/host:4433", "", "", "QUIC URL must start with quic://"},
        UrlCase{"", "", "", "QUIC URL must start with quic://"},
        UrlCase{" quic://host:4433", "", "", "QUIC URL must start with quic://"},
        UrlCase{"quic://host", "", "", "QUIC URL must include port: host"},
        UrlCase{"quic://", "", "", "QUIC URL must include port: "},
        UrlCase{"quic://host:", "", "", "Invalid port '': cannot parse integer from empty string"},
        UrlCase{"quic://host:65536", "", "",
                "Invalid port '65536': number too large to fit in target type"},
        UrlCase{"quic://host:-1", "", "", "Invalid port '-1': invalid digit found in string"},
        UrlCase{"quic://host:+", "", "", "Invalid port '+': invalid digit found in string"},
        UrlCase{"quic://host:++1", "", "", "Invalid port '++1': invalid digit found in string"},
        UrlCase{"quic://host: 4433", "", "", "Invalid port ' 4433': invalid digit found in string"},
        UrlCase{"quic://host:4433/path", "", "",
                "Invalid port '4433/path': invalid digit found in string"},
        UrlCase{"quic://[::1]:4433/x", "", "",
                "Invalid port '4433/x': invalid digit found in string"},
        UrlCase{"quic://192.0.2.7:99999999999999999999", "", "",
                "Invalid port '99999999999999999999': number too large to fit in target type"}),
    [](const auto& info) { return param_case_name(info.index, info.param.url); });

// A DNS name keeps its own text as server name, and the '+' port form works for names too.
TEST(ParseQuicUrlResolver, NameKeepsItsTextAsServerName) {
    auto parsed = parse_quic_url("quic://localhost:+4433");
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->server_name, "localhost");
    EXPECT_EQ(parsed->address.port(), 4433);
    EXPECT_TRUE(parsed->address.address().is_loopback());
}

TEST(ParseQuicUrlResolver, ReportsNamesThatDoNotResolve) {
    // ".invalid" never resolves (RFC 6761); the resolver answers locally.
    auto parsed = parse_quic_url("quic://no-such-host.invalid:4433");
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(
        parsed.error().message().starts_with("DNS resolution failed for 'no-such-host.invalid': "))
        << parsed.error().message();
    auto awaited = parse_awaited("quic://no-such-host.invalid:4433");
    ASSERT_FALSE(awaited);
    EXPECT_EQ(awaited.error().message(), parsed.error().message());
    EXPECT_TRUE(awaited.error().causes().empty());
}

TEST(ParseQuicUrlResolver, AwaitedNameIsLookedUpAndKeepsItsText) {
    auto parsed = parse_awaited("quic://localhost:4433");
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->server_name, "localhost");
    EXPECT_EQ(parsed->address.port(), 4433);
    EXPECT_TRUE(parsed->address.address().is_loopback());
}

// Shutdown during a lookup that never answers ends the parse with no result at all, not with an
// error.
TEST(ParseQuicUrlResolver, ShutdownEndsAHangingLookupWithNoTarget) {
    test::HangingLookup hang;
    auto [tx, rx] = make_shutdown_signal();
    auto parsed = parse_until_shutdown("quic://relay.hang.test:4433", rx, &tx);
    EXPECT_EQ(hang.entered(), 1);
    EXPECT_FALSE(parsed.has_value());
}

// Literals and a URL with a bad port fail or succeed without a lookup, so the bad port is checked
// before any resolution.
TEST(ParseQuicUrlResolver, AddressesAndBadUrlsNeedNoLookupWhileTheResolverHangs) {
    test::HangingLookup hang;
    auto [tx, rx] = make_shutdown_signal();
    auto literal = parse_until_shutdown("quic://[::1]:4433", rx, nullptr);
    ASSERT_TRUE(literal && *literal);
    EXPECT_EQ((*literal)->server_name, "::1");
    auto unbracketed = parse_until_shutdown("quic://::1:4433", rx, nullptr);
    ASSERT_TRUE(unbracketed && *unbracketed);
    EXPECT_EQ((*unbracketed)->server_name, "::1");
    auto bad = parse_until_shutdown("quic://relay.hang.test:4433/x", rx, nullptr);
    ASSERT_TRUE(bad && !*bad);
    EXPECT_EQ(bad->error().message(), "Invalid port '4433/x': invalid digit found in string");
    EXPECT_EQ(hang.entered(), 0);
}

// Once opened, the lookup answers, and the first address returned becomes the target.
TEST(ParseQuicUrlResolver, AnsweredLookupGivesTheFirstAddress) {
    test::HangingLookup hang;
    hang.open();
    auto [tx, rx] = make_shutdown_signal();
    auto parsed = parse_until_shutdown("quic://relay.hang.test:4433", rx, nullptr);
    ASSERT_TRUE(parsed && *parsed);
    EXPECT_EQ((*parsed)->address.address().to_string(), "192.0.2.1");
    EXPECT_EQ((*parsed)->server_name, "relay.hang.test");
}

// HeldSlots fills every pending-lookup slot. The new parse fails with its own message, and entered
// stays at the bound, so the refused lookup was never started.
TEST(ParseQuicUrlResolver, AtTheBoundOfPendingLookupsTheFailureSaysSo) {
    test::HangingLookup hang;
    test::HeldSlots slots(hang);
    auto [tx, rx] = make_shutdown_signal();
    auto parsed = parse_until_shutdown("quic://relay.more.hang.test:4433", rx, nullptr);
    ASSERT_TRUE(parsed && !*parsed);
    EXPECT_EQ(parsed->error().message(),
              "DNS resolution failed for 'relay.more.hang.test': too many name lookups still "
              "pending");
    EXPECT_EQ(hang.entered(), static_cast<int>(MAX_OUTSTANDING_LOOKUPS));
}

// An empty host between "//" and ':' is not refused by the parser; it is passed to the resolver,
// which fails it.
TEST(ParseQuicUrlResolver, EmptyHostGoesToTheResolver) {
    auto parsed = parse_quic_url("quic://:4433");
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().message().starts_with("DNS resolution failed for '': "))
        << parsed.error().message();
}

// Each host holds an embedded NUL and must fail as a whole name in resolution, not be read as the
// text before the NUL.
TEST(ParseQuicUrlResolver, HostWithNulIsRefusedWhole) {
    using namespace std::string_literals;
    // Found by fuzzing: the address parsers and the resolver stopped at the NUL.
    const std::string cases[] = {
        "quic://127.0.0.1\0.example:4433"s,
        "quic://relay.fuzz.test\0.example:4433"s,
        "quic://[::1\0\0\0\x01]:44330"s,
    };
    for (const auto& url : cases) {
        auto parsed = parse_quic_url(url);
        // Streaming the address is reached only when parsing wrongly succeeded, so parsed holds a
        // value there.
        ASSERT_FALSE(parsed) << printed(parsed->address);
        EXPECT_TRUE(parsed.error().message().starts_with("DNS resolution failed for '"))
            << parsed.error().message();
    }
}

}  // namespace
}  // namespace tarnwick
