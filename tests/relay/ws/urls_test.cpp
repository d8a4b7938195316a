/*
 * Table tests for the relay URL helpers. append_api_key adds a key as a query parameter, and
 * luld_url_from_relay_url derives the LULD URL from an L2 relay URL. redact_api_key removes
 * api_key parameters, and ws_detail::parse_ws_url splits a ws or wss URL into its connection parts
 * or refuses it. Each test walks an array of inputs and expected results, and streams the input so
 * a failure names its case.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "relay/luld.hpp"
#include "relay/url_redact.hpp"
#include "relay/websocket_detail.hpp"
#include "relay/ws_client.hpp"

namespace tarnwick {
namespace {

TEST(AppendApiKey, Cases) {
    struct Case {
        const char* url;
        std::optional<std::string> key;
        const char* expected;
    };
    // The key is appended verbatim with no escaping, so "a&b c" stays as it is. An existing
    // api_key is kept and a second one is added. The separator is '&' whenever a '?' appears
    // anywhere, even after '#' or with an empty query. A nullopt key leaves the URL unchanged.
    const Case cases[] = {
        {"wss://relay/api/ws/l2", std::nullopt, "wss://relay/api/ws/l2"},
        {"wss://relay/api/ws/l2", "k1", "wss://relay/api/ws/l2?api_key=k1"},
        {"wss://relay/api/ws/l2?x=1", "k1", "wss://relay/api/ws/l2?x=1&api_key=k1"},
        {"wss://relay/p?api_key=old", "new", "wss://relay/p?api_key=old&api_key=new"},
        {"wss://relay/p", "a&b c", "wss://relay/p?api_key=a&b c"},
        {"wss://relay/p", "", "wss://relay/p?api_key="},
        {"wss://relay/p?", "", "wss://relay/p?&api_key="},
        {"wss://relay/p#frag?", "k", "wss://relay/p#frag?&api_key=k"},
        {"", "k", "?api_key=k"},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(append_api_key(c.url, c.key), c.expected) << c.url;
}

TEST(LuldUrlFromRelayUrl, Cases) {
    const std::pair<const char*, const char*> cases[] = {
        {"wss://relay.example/api/ws/l2", "wss://relay.example/api/ws/luld"},
        {"wss://relay.example/feed/l2", "wss://relay.example/feed/luld"},
        {"/l2", "/luld"},
        {"wss://relay.example/api/ws/l2/", "wss://relay.example/api/ws/l2/api/ws/luld"},
        {"wss://relay.example///", "wss://relay.example/api/ws/luld"},
        {"wss://relay.example", "wss://relay.example/api/ws/luld"},
        {"", "/api/ws/luld"},
        {"wss://relay.example/api/ws/l2?x=1", "wss://relay.example/api/ws/l2?x=1/api/ws/luld"},
        {"wss://relay.example/API/WS/L2", "wss://relay.example/API/WS/L2/api/ws/luld"},
        {"wss://h/xl2", "wss://h/xl2/api/ws/luld"},
        {"/api/ws/l2", "/api/ws/luld"},
        {"l2", "l2/api/ws/luld"},
        {"wss://h/x/api/ws/l2", "wss://h/x/api/ws/luld"},
        {"wss://h/l2/l2", "wss://h/l2/luld"},
        {"wss://h/api/ws/l2//", "wss://h/api/ws/l2/api/ws/luld"},
        {"wss://h/api/ws/l2?api_key=k", "wss://h/api/ws/l2?api_key=k/api/ws/luld"},
        {"wss://h/api/ws/l2#f", "wss://h/api/ws/l2#f/api/ws/luld"},
        {"wss://h/api/ws/luld", "wss://h/api/ws/luld/api/ws/luld"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(luld_url_from_relay_url(in), out) << in;
}

TEST(RedactApiKey, Cases) {
    // Only parameters named exactly api_key are removed, with or without a value. The name is
    // compared after percent-decoding, so api%5Fkey also counts, but API_KEY and my_api_key do
    // not. The fragment is kept and never searched. The '?' is dropped only when nothing at all
    // remains, so "?&api_key=k" keeps "?". Empty pieces between '&' characters are kept as they
    // are.
    const std::pair<const char*, const char*> cases[] = {
        {"wss://relay/p", "wss://relay/p"},
        {"wss://relay/p?api_key=secret", "wss://relay/p"},
        {"wss://relay/p?x=1&api_key=secret", "wss://relay/p?x=1"},
        {"wss://relay/p?api_key=secret&x=1&y=2", "wss://relay/p?x=1&y=2"},
        {"wss://relay/p?b=2&api_key=s1&a=1&api_key=s2", "wss://relay/p?b=2&a=1"},
        {"wss://relay/p?api_key=", "wss://relay/p"},
        {"wss://relay/p?api_key", "wss://relay/p"},
        {"wss://relay/p?api%5Fkey=secret&z", "wss://relay/p?z"},
        {"wss://relay/p?api_keys=1&xapi_key=2", "wss://relay/p?api_keys=1&xapi_key=2"},
        {"wss://relay/p?api_key=secret#frag", "wss://relay/p#frag"},
        {"wss://relay/p?api_key=with space", "wss://relay/p"},
        {"not a url?api_key=secret", "not a url"},
        {"wss://relay/p?", "wss://relay/p?"},  // nothing taken out, nothing changed
        {"wss://relay/p?&api_key=k", "wss://relay/p?"},
        {"wss://relay/p?a=1&&api_key=k&b=2", "wss://relay/p?a=1&&b=2"},
        {"wss://relay.example/api/ws/l2?api_key=s3cr3t", "wss://relay.example/api/ws/l2"},
        {"ws://h/l2?depth=5&api_key=s3cr3t", "ws://h/l2?depth=5"},
        {"ws://h/l2?api_key=s3cr3t&depth=5", "ws://h/l2?depth=5"},
        {"ws://h/l2?a=1&api_key=x&b=%20two&api_key=y", "ws://h/l2?a=1&b=%20two"},
        {"ws://h/l2?api%5Fkey=s3cr3t&x=1", "ws://h/l2?x=1"},
        {"ws://h/l2?api_key=s3cr3t#part", "ws://h/l2#part"},
        {"ws://h/l2?x=1#api_key=frag", "ws://h/l2?x=1#api_key=frag"},  // a fragment is no query
        {"ws://h/l2?api_keys=1&my_api_key=2", "ws://h/l2?api_keys=1&my_api_key=2"},
        {"ws://h/l2?API_KEY=1", "ws://h/l2?API_KEY=1"},
        {"ws://h/l2?&x=1", "ws://h/l2?&x=1"},
        {"quic://relay.example:4433?api_key=k", "quic://relay.example:4433"},
        {"not a url ?api_key=k&z", "not a url ?z"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(redact_api_key(in), out) << in;
}

TEST(ParseWsUrl, AcceptedUrls) {
    struct Case {
        const char* url;
        bool tls;
        const char* host;
        const char* port;
        const char* host_header;
        const char* target;
    };
    // The scheme is matched case-insensitively, and the port defaults to 80 or 443. host_header
    // carries the port only when one was written, and an empty port after ':' counts as none. For
    // IPv6 the brackets are removed from host but kept in host_header. The target keeps the query,
    // drops the fragment and becomes "/" when the path is empty.
    const Case cases[] = {
        {"ws://relay.example/api/ws/l2", false, "relay.example", "80", "relay.example",
         "/api/ws/l2"},
        {"wss://relay.example/api/ws/l2?api_key=k&x=1", true, "relay.example", "443",
         "relay.example", "/api/ws/l2?api_key=k&x=1"},
        {"WSS://relay.example:8443", true, "relay.example", "8443", "relay.example:8443", "/"},
        {"ws://127.0.0.1:9000/x", false, "127.0.0.1", "9000", "127.0.0.1:9000", "/x"},
        {"ws://[::1]:9000/x#frag", false, "::1", "9000", "[::1]:9000", "/x"},
        {"ws://relay.example:/x", false, "relay.example", "80", "relay.example", "/x"},
    };
    for (const auto& c : cases) {
        auto parsed = ws_detail::parse_ws_url(c.url);
        ASSERT_TRUE(parsed) << c.url << ": " << parsed.error().message();
        EXPECT_EQ(parsed->tls, c.tls) << c.url;
        EXPECT_EQ(parsed->host, c.host) << c.url;
        EXPECT_EQ(parsed->port, c.port) << c.url;
        EXPECT_EQ(parsed->host_header, c.host_header) << c.url;
        EXPECT_EQ(parsed->target, c.target) << c.url;
    }
}

TEST(ParseWsUrl, RefusedUrlsFailWithoutNamingTheQuery) {
    // These cases are refused: non-ws schemes, relative paths, ports above 65535, a missing host,
    // and spaces in the host or query.
    const char* cases[] = {
        "",
        "/api/ws/luld",
        "https://relay.example/api/ws/l2",
        "quic://relay.example:4433",
        "wss://relay.example/p?api_key=a b",
        "wss://relay.example:70000/p?api_key=secret",
        "ws:///nohost?api_key=secret",
        "wss://relay example/?api_key=secret",
    };
    for (const char* url : cases) {
        auto parsed = ws_detail::parse_ws_url(url);
        ASSERT_FALSE(parsed) << url;
        EXPECT_FALSE(parsed.error().message().empty());
        // The error must not contain the query's key value, so a key never reaches a log through a
        // parse failure.
        EXPECT_EQ(parsed.error().message().find("secret"), std::string::npos) << url;
    }
}

}  // namespace
}  // namespace tarnwick
