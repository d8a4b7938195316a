/*
 * Drives the tunnel listener end to end against a fake tunnel service: plain TCP clients connect
 * to the listener, and the tests check the echoed bytes, the captured log lines and what the
 * service recorded. echo_round and silent_round are the client coroutines, and TunnelSession runs
 * them to completion on the fixture's loop. The tests cover reuse of one authenticated QUIC
 * connection across sessions, its replacement after the peer closes it, one shared connect for
 * sessions that start together, failed handshakes, bytes that follow the service reply, JSON
 * escaping of the key and an unreachable target.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "harness.hpp"
#include "tunnel/session.hpp"

#include "support/param_case_name.hpp"

namespace tarnwick::tunnel_test {
namespace {

// One session through the listener: sends `text`, half-closes, reads the echo to the end.
awaitable<std::optional<std::string>> echo_round(tcp::endpoint listener, std::string text) {
    auto socket = co_await connect_to(listener);
    if (!socket) co_return std::nullopt;
    bool sent = co_await write_text(*socket, text);
    if (!sent) co_return std::nullopt;
    // Half-closing the send side tells the far end the text is complete; read_to_end then returns
    // once the echoed stream ends.
    socket->shutdown(tcp::socket::shutdown_send);
    auto back = co_await read_to_end(*socket);
    co_return back;
}

// A client that sends nothing and reads until the end of its stream.
awaitable<std::optional<std::string>> silent_round(tcp::endpoint listener) {
    auto socket = co_await connect_to(listener);
    if (!socket) co_return std::nullopt;
    // With no write and no half-close, the result is whatever the listener sends before it closes
    // the client; the failure tests expect it to be empty.
    auto back = co_await read_to_end(*socket);
    co_return back;
}

class TunnelSession : public TunnelFixture {
  protected:
    // What a client that sends nothing receives before its stream ends.
    std::optional<std::string> silent() {
        auto back = loop_.run(silent_round(listener_));
        if (!back) return std::nullopt;
        return *back;
    }
    // Runs one echo_round to completion on the fixture's loop. An empty optional means the connect
    // or the write failed, so a comparison with the expected text fails.
    std::optional<std::string> round(std::string text) {
        auto back = loop_.run(echo_round(listener_, std::move(text)));
        if (!back) return std::nullopt;
        return *back;
    }
    // Waits until the bridge of the latest session has logged its end.
    void wait_closed_lines(std::size_t n) {
        // Waits up to WAIT for at least n close lines, then requires exactly n, so a surplus close
        // line also fails.
        ASSERT_TRUE(eventually([&] { return logs_->count("Tunnel closed: ") >= n; }, WAIT));
        ASSERT_EQ(logs_->count("Tunnel closed: "), n);
    }
};

TEST_F(TunnelSession, FirstSessionConnectsAuthenticatesThenLaterOnesReuse) {
    start_service();
    start_listener();
    ASSERT_EQ(round("ping"), "ping");
    wait_closed_lines(1);
    ASSERT_EQ(round("pong"), "pong");
    wait_closed_lines(2);

    const std::string url = service().url();
    const std::string addr =
        text_of(tcp::endpoint(asio::ip::address_v4::loopback(), service().port()));
    std::vector<std::string> lines = tunnel_lines(*logs_);
    std::vector<std::string> wanted = {
        "INFO Tunnel listener bound on " + text_of(listener_),
        "INFO Tunnel connecting to " + url + " (" + addr + ")",
        "INFO Tunnel QUIC connected to " + addr,
        "INFO Tunnel authenticated with " + url,
    };
    // Each of the two sessions adds per-session lines to the four connect lines, so there are at
    // least two more.
    ASSERT_GE(lines.size(), wanted.size() + 2);
    // The accepted and established lines carry the client's own port.
    std::vector<std::string> connect_lines;
    // Dropping the per-session DEBUG lines, which differ by client port, leaves the once-only
    // connect sequence to compare in full and in order.
    for (const auto& l : lines)
        if (l.rfind("DEBUG Tunnel accepted", 0) != 0 &&
            l.rfind("DEBUG Tunnel established", 0) != 0 && l.rfind("DEBUG Tunnel closed", 0) != 0)
            connect_lines.push_back(l);
    EXPECT_EQ(connect_lines, wanted);
    EXPECT_EQ(logs_->count("Tunnel established: 127.0.0.1:"), 2u);
    EXPECT_EQ(logs_->count(" -> " + url + " (service: ibkr)"), 2u);
    EXPECT_FALSE(logs_->contains("connection lost"));
    // The established line comes after the authentication of the first session.
    auto auth = std::find(lines.begin(), lines.end(), wanted.back());
    auto established = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("DEBUG Tunnel established", 0) == 0;
    });
    EXPECT_LT(auth, established);

    // Both sessions ran over one QUIC connection with one auth line, but each session sent its own
    // service line.
    EXPECT_EQ(service().connections(), 1);
    EXPECT_EQ(service().auth_lines(),
              std::vector<std::string>{"{\"action\":\"auth\",\"api_key\":\"secret-key\"}\n"});
    const std::vector<std::string> service_lines = service().service_lines();
    ASSERT_EQ(service_lines.size(), 2u);
    for (const auto& l : service_lines) {
        EXPECT_EQ(l, "{\"service\":\"ibkr\"}\n");
        // The length check catches extra whitespace or a missing line feed in the service line.
        EXPECT_EQ(l.size(), 19u);
    }
    // The API key must never appear in the log.
    EXPECT_FALSE(logs_->contains("secret-key"));
}

TEST_F(TunnelSession, ConnectionClosedByThePeerIsReplacedByTheNextSession) {
    start_service();
    start_listener();
    ASSERT_EQ(round("one"), "one");
    wait_closed_lines(1);
    // Closes, from the service side, the connection the first session left stored.
    service().close_connections(0, "gateway restart");
    ASSERT_TRUE(service().wait_for_closed(1, WAIT));
    // The client learns of the close from the peer's CONNECTION_CLOSE.
    std::this_thread::sleep_for(100ms);

    ASSERT_EQ(round("two"), "two");
    wait_closed_lines(2);
    // Exactly one reconnect: the second session found the stored connection dead, logged the loss,
    // then connected and authenticated anew.
    EXPECT_EQ(logs_->count("Tunnel QUIC connection lost, reconnecting..."), 1u);
    EXPECT_EQ(logs_->count("Tunnel authenticated with "), 2u);
    EXPECT_EQ(service().connections(), 2);

    // The replacement is reused while it lives.
    ASSERT_EQ(round("three"), "three");
    wait_closed_lines(3);
    // The third session reused the replacement, so neither the count of lost lines nor the
    // service's connection count grows.
    EXPECT_EQ(logs_->count("Tunnel QUIC connection lost, reconnecting..."), 1u);
    EXPECT_EQ(service().connections(), 2);
}

TEST_F(TunnelSession, SessionsStartingTogetherShareOneConnectAndAuth) {
    simkit::TunnelScript script;
    // The auth delay keeps the first connect in progress while the other sessions start, so they
    // must wait for it rather than open their own.
    script.auth_delay = 300ms;
    start_service(script);
    start_listener();

    // All three clients connect before any of them writes, and all reads come after all
    // half-closes, so the three sessions overlap on the listener.
    auto both = loop_.run([](tcp::endpoint listener) -> awaitable<bool> {
        auto a = co_await connect_to(listener);
        auto b = co_await connect_to(listener);
        auto c = co_await connect_to(listener);
        if (!a || !b || !c) co_return false;
        bool ok_a = co_await write_text(*a, "a");
        bool ok_b = co_await write_text(*b, "b");
        bool ok_c = co_await write_text(*c, "c");
        a->shutdown(tcp::socket::shutdown_send);
        b->shutdown(tcp::socket::shutdown_send);
        c->shutdown(tcp::socket::shutdown_send);
        auto ra = co_await read_to_end(*a);
        auto rb = co_await read_to_end(*b);
        auto rc = co_await read_to_end(*c);
        co_return ok_a&& ok_b&& ok_c&& ra == "a" && rb == "b" && rc == "c";
    }(listener_));
    ASSERT_TRUE(both);
    EXPECT_TRUE(*both);
    EXPECT_EQ(service().connections(), 1);
    EXPECT_EQ(service().auth_lines().size(), 1u);
    EXPECT_EQ(logs_->count("Tunnel connecting to "), 1u);
    EXPECT_EQ(logs_->count("Tunnel established: "), 3u);
}

// One scripted handshake failure: the replies the fake service sends, whether it finishes the
// stream right after each, the expected end of the WARN line, and whether the connection survives
// for the next session.
struct HandshakeFailure {
    const char* name;
    std::string auth_reply;
    bool finish_after_auth;
    std::string service_reply;
    bool finish_after_service;
    std::string message;  // the WARN line's text after "ended: ", or its start
    // True when the failure comes after auth succeeded, so the authenticated connection stays
    // stored and the second session opens no new one.
    bool slot_keeps_connection;
};

class TunnelHandshakeFailure : public TunnelSession,
                               public ::testing::WithParamInterface<HandshakeFailure> {};

TEST_P(TunnelHandshakeFailure, EndsTheSessionWithItsMessageAndClosesTheClient) {
    const HandshakeFailure& c = GetParam();
    simkit::TunnelScript script;
    script.auth_reply = c.auth_reply;
    script.finish_after_auth_reply = c.finish_after_auth;
    script.service_reply = c.service_reply;
    script.finish_after_service_reply = c.finish_after_service;
    start_service(script);
    start_listener();

    // The client is closed without a byte.
    EXPECT_EQ(silent(), "");
    ASSERT_TRUE(logs_->wait_for("Tunnel session from ", WAIT));
    const auto lines = tunnel_lines(*logs_);
    auto warn = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("WARN Tunnel session from 127.0.0.1:", 0) == 0;
    });
    ASSERT_NE(warn, lines.end());
    EXPECT_NE(warn->find(" ended: " + c.message), std::string::npos) << *warn;
    // A message ending in a space is only the start of the text, with the read error's own words
    // after it, so only the other messages are matched at the end of the line.
    if (c.message.back() != ' ') {
        EXPECT_EQ(warn->substr(warn->size() - c.message.size()), c.message) << *warn;
    }
    EXPECT_FALSE(logs_->contains("Tunnel established"));

    // A failed auth stores nothing: the next session connects again. A failed stream
    // handshake keeps the connection for the next one.
    EXPECT_EQ(silent(), "");
    ASSERT_TRUE(logs_->wait_for("Tunnel session from ", WAIT));
    // wait_for can match the first session's line again, so this waits for the count to reach two.
    ASSERT_TRUE(eventually([&] { return logs_->count("Tunnel session from ") >= 2; }, WAIT));
    EXPECT_EQ(service().connections(), c.slot_keeps_connection ? 1 : 2);
    EXPECT_FALSE(logs_->contains("connection lost"));
}

// Two cases break the auth reply and two break the service reply. In each pair, one reply has a
// wrong status value and the other is finished without its line feed, so the line read fails.
INSTANTIATE_TEST_SUITE_P(
    Replies, TunnelHandshakeFailure,
    ::testing::Values(
        HandshakeFailure{"AuthOkWithoutQuotes", "{\"status\":ok}\n", false,
                         "{\"status\":\"connected\"}\n", false,
                         "Tunnel auth failed: {\"status\":ok}", false},
        HandshakeFailure{"AuthFinishedBeforeLineFeed", "{\"status\":\"ok\"}", true,
                         "{\"status\":\"connected\"}\n", false, "read_line failed: ", false},
        HandshakeFailure{"ServiceWordInsideLongerQuotedWord", "{\"status\":\"ok\"}\n", false,
                         "{\"status\":\"notconnected\"}\n", false,
                         "Tunnel handshake failed: {\"status\":\"notconnected\"}", true},
        HandshakeFailure{"ServiceFinishedBeforeLineFeed", "{\"status\":\"ok\"}\n", false,
                         "{\"status\":\"connected\"}", true, "read_line failed: ", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TunnelSession, BytesBehindTheServiceReplyReachTheClientFirst) {
    simkit::TunnelScript script;
    script.service_reply = "{\"status\":\"connected\"}\r\n";  // the CR stays in the line
    // The explicit length keeps the leading zero bytes, which a plain C string would end at.
    script.first_bytes = std::string(
        "\x00\x00\x00\x0a"
        "first-data",
        14);
    start_service(script);
    start_listener();
    // The bytes the service sent right after its reply line must reach the client before its own
    // echo.
    EXPECT_EQ(round("echoed"), script.first_bytes + "echoed");
}

struct KeyCase {
    std::string key;
    std::string line;
};

class TunnelAuthLine : public TunnelSession, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(TunnelAuthLine, KeyIsSentAsOneJsonString) {
    start_service();
    start_listener(GetParam().key);
    ASSERT_EQ(round("x"), "x");
    EXPECT_EQ(service().auth_lines(), std::vector<std::string>{GetParam().line});
}

// A quote, a backslash, an empty key and a tab must each come out as one escaped JSON string.
INSTANTIATE_TEST_SUITE_P(
    Keys, TunnelAuthLine,
    ::testing::Values(KeyCase{"a\"b\\c", "{\"action\":\"auth\",\"api_key\":\"a\\\"b\\\\c\"}\n"},
                      KeyCase{"", "{\"action\":\"auth\",\"api_key\":\"\"}\n"},
                      KeyCase{"tab\there", "{\"action\":\"auth\",\"api_key\":\"tab\\there\"}\n"}),
    [](const auto& info) { return param_case_name(info.index, "key " + info.param.key); });

TEST(TunnelServiceLine, IsNineteenBytesForIbkr) {
    EXPECT_EQ(tunnel_service_line("ibkr"), "{\"service\":\"ibkr\"}\n");
}

TEST_F(TunnelSession, UnreachableServiceEndsTheSessionAndStoresNothing) {
    // An IPv6 target is refused at once by the IPv4 endpoint.
    start_service();
    start_listener("k", "quic://[::1]:4433");
    EXPECT_EQ(silent(), "");
    ASSERT_TRUE(logs_->wait_for("Tunnel session from ", WAIT));
    // The connecting line is still written; the failure comes after it, before any QUIC connected
    // line.
    EXPECT_TRUE(logs_->contains("Tunnel connecting to quic://[::1]:4433 ([::1]:4433)"));
    EXPECT_FALSE(logs_->contains("Tunnel QUIC connected"));
}

}  // namespace
}  // namespace tarnwick::tunnel_test
