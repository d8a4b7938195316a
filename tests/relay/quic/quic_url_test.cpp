#include <gtest/gtest.h>

#include <string>

#include "relay/quic_url.hpp"

#include "support/param_case_name.hpp"

namespace tarnwick {
namespace {

struct UrlCase {
    std::string url;
    std::string address;  // "ip:port" as printed, empty when an error is expected
    std::string server_name;
    std::string error;
};

class ParseQuicUrl : public ::testing::TestWithParam<UrlCase> {};

std::string printed(const boost::asio::ip::udp::endpoint& ep) {
    const auto a = ep.address();
    return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" +
           std::to_string(ep.port());
}

TEST_P(ParseQuicUrl, GivesAddressAndServerNameOrTheError) {
    const auto& c = GetParam();
    auto parsed = parse_quic_url(c.url);
    if (c.error.empty()) {
        ASSERT_TRUE(parsed) << parsed.error().message();
        EXPECT_EQ(printed(parsed->address), c.address);
        EXPECT_EQ(parsed->server_name, c.server_name);
    } else {
        ASSERT_FALSE(parsed) << "parsed as " << printed(parsed->address);
        EXPECT_EQ(parsed.error().message(), c.error);
        EXPECT_TRUE(parsed.error().causes().empty());
    }
}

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
}

TEST(ParseQuicUrlResolver, EmptyHostGoesToTheResolver) {
    auto parsed = parse_quic_url("quic://:4433");
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().message().starts_with("DNS resolution failed for '': "))
        << parsed.error().message();
}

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
        ASSERT_FALSE(parsed) << printed(parsed->address);
        EXPECT_TRUE(parsed.error().message().starts_with("DNS resolution failed for '"))
            << parsed.error().message();
    }
}

}  // namespace
}  // namespace tarnwick
