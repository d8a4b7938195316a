/*
 * Tests the WebSocket client over TLS against a FakeWsServer. The suite creates test certificate
 * files once and points SSL_CERT_FILE at their CA, so certificate checks use that CA. The tests
 * cover verified connects by name and by address, two refused certificates, and a plain client
 * against a TLS port. They also cover the relay task over TLS, handshake answers naming an
 * extension or subprotocol the client did not offer, and a refused handshake whose error must not
 * carry the query.
 */
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "relay/support.hpp"
#include "relay/websocket.hpp"
#include "relay/ws_client.hpp"
#include "simkit/fake_ws_server.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using simkit::FakeWsServer;
using simkit::TlsServerFiles;
using testing::UNOFFERED_EXTENSION;
using testing::UNOFFERED_SUBPROTOCOL;

class WssClient : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The files are static and shared by every test in the suite. setenv with 1 overwrites any
        // value already set.
        files_ = new simkit::TestTlsFiles(simkit::make_test_tls_files());
        setenv("SSL_CERT_FILE", files_->ca_file.c_str(), 1);
    }
    static void TearDownTestSuite() {
        unsetenv("SSL_CERT_FILE");
        // The folder is removed before files_ is deleted because its path is read from files_.
        std::filesystem::remove_all(files_->folder);
        delete files_;
        files_ = nullptr;
    }

    static boost::asio::awaitable<Result<WsConnectionPtr>> connect(std::string url) {
        // Each attempt gets its own canceller, which nothing here ever triggers.
        co_return co_await ws_connect(std::move(url), std::make_shared<WsConnectCanceller>());
    }
    // Connects, sends one text and drops the connection on the worker strand it used.
    static boost::asio::awaitable<Result<void>> connect_and_send(std::string url) {
        auto connection = co_await connect(std::move(url));
        // A failed connect returns its error without attempting the send.
        if (!connection) co_return std::unexpected(connection.error());
        co_return co_await (*connection)->send_text("hello");
    }

    static simkit::TestTlsFiles* files_;
    Runtime runtime{2};
};

simkit::TestTlsFiles* WssClient::files_ = nullptr;

TEST_F(WssClient, VerifiedServerByNameAndByAddress) {
    FakeWsServer server(TlsServerFiles{files_->cert_file, files_->key_file});
    // The same certificate must verify both the name and the address form of the host.
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        auto sent = block_on(connect_and_send(server.url("/api/ws/l2?api_key=k", host)));
        ASSERT_TRUE(sent) << sent.error().message();
    }
    // Session 0 is the localhost attempt that carried the text and query. Session 1 only needs to
    // exist.
    auto first = server.wait_session(0, 3s);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->wait_texts(1, 3s));
    EXPECT_EQ(first->texts(), std::vector<std::string>{"hello"});
    EXPECT_EQ(first->target(), "/api/ws/l2?api_key=k");
    EXPECT_TRUE(server.wait_session(1, 3s));
}

TEST_F(WssClient, RefusedCertificates) {
    struct Case {
        const char* what;
        std::string cert;
        std::string key;
    };
    const Case cases[] = {
        {"not signed by a trusted root", files_->untrusted_cert_file, files_->untrusted_key_file},
        {"for another name", files_->misnamed_cert_file, files_->misnamed_key_file},
    };
    // Each case gets its own server. A session count of zero shows the failure happened at TLS,
    // before any WebSocket session was opened.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeWsServer server(TlsServerFiles{c.cert, c.key});
        auto connection = block_on(connect(server.url("/api/ws/l2", "localhost")));
        ASSERT_FALSE(connection);
        EXPECT_TRUE(connection.error().message().starts_with("TLS handshake failed: "))
            << connection.error().message();
        EXPECT_EQ(server.session_count(), 0u);
    }
}

TEST_F(WssClient, PlainClientAgainstTlsServerFails) {
    FakeWsServer server(TlsServerFiles{files_->cert_file, files_->key_file});
    // The ws URL is built by hand against the TLS port, so the client speaks plain HTTP to a TLS
    // listener and must fail.
    std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/api/ws/l2";
    auto connection = block_on(connect(url));
    EXPECT_FALSE(connection);
}

TEST_F(WssClient, RelayTaskOverTls) {
    log::ScopedLogCapture logs;
    FakeWsServer server(TlsServerFiles{files_->cert_file, files_->key_file});
    auto [stop, rx] = make_shutdown_signal();
    auto relay = spawn_ws_relay_client(server.url("/api/ws/l2", "localhost"), "ABAT", "k", false,
                                       std::move(rx));
    auto session = server.wait_session(0, 3s);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->wait_texts(1, 3s));
    // The relay's first text is its subscribe message naming the symbol.
    EXPECT_EQ(session->texts()[0], R"({"action":"subscribe","symbol":"ABAT"})");
    EXPECT_TRUE(eventually([&] { return relay.connected->load(); }, 15s));
    // Sending true stops the relay. The server must then see a close, and the depth channel must
    // finish.
    stop.send(true);
    EXPECT_TRUE(session->wait_close(3s));
    EXPECT_TRUE(eventually([&] { return relay.depth_rx.is_finished(); }, 15s));
}

// The client offers no extension and no subprotocol: a 101 that names one fails the
// attempt, over TCP and over TLS; one that names none connects as ever.
TEST_F(WssClient, AnswerNamingWhatWasNotOfferedFails) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string error;  // empty: the connection opens
    };
    // Headers that are empty or hold only commas and spaces name nothing and do not fail the
    // attempt. An empty first Extensions field does not hide a second one that names something.
    const std::vector<Case> cases = {
        {"a plain answer", {}, ""},
        {"permessage-deflate",
         {{"Sec-WebSocket-Extensions", "permessage-deflate"}},
         UNOFFERED_EXTENSION},
        {"permessage-deflate with parameters",
         {{"Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits=10"}},
         UNOFFERED_EXTENSION},
        {"an unknown extension",
         {{"Sec-WebSocket-Extensions", "x-webkit-thing"}},
         UNOFFERED_EXTENSION},
        {"an extension in a second field",
         {{"Sec-WebSocket-Extensions", ""}, {"Sec-WebSocket-Extensions", "x-other"}},
         UNOFFERED_EXTENSION},
        {"a subprotocol", {{"Sec-WebSocket-Protocol", "x"}}, UNOFFERED_SUBPROTOCOL},
        {"an empty list of either",
         {{"Sec-WebSocket-Extensions", ""}, {"Sec-WebSocket-Protocol", " , "}},
         ""},
        {"another field", {{"X-Relay", "permessage-deflate"}}, ""},
    };
    FakeWsServer plain;
    FakeWsServer tls(TlsServerFiles{files_->cert_file, files_->key_file});
    for (FakeWsServer* server : {&plain, &tls}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(server == &tls ? "wss, " : "ws, ") + c.name);
            // Cases run in turn on the same server, so sessions accumulate. The count taken before
            // the attempt marks where this case's sessions begin.
            server->set_handshake_fields(c.fields);
            const std::size_t sessions = server->session_count();
            auto sent = block_on(connect_and_send(server->url("/api/ws/l2")));
            if (c.error.empty()) {
                EXPECT_TRUE(sent) << sent.error().message();
                // On failure the session scan is skipped, because there is no text to find.
                if (!sent) continue;
                // The text arrived (a failed attempt before may be counted late, so any session
                // since then).
                EXPECT_TRUE(eventually(
                    [&] {
                        // Scans every session opened since this attempt began, and returns true
                        // when one holds exactly "hello".
                        for (std::size_t i = sessions; i < server->session_count(); ++i)
                            if (server->wait_session(i, 0ms)->texts() ==
                                std::vector<std::string>{"hello"})
                                return true;
                        return false;
                    },
                    3s));
            } else {
                EXPECT_FALSE(sent);
                // The guard keeps error() from being read when the attempt unexpectedly succeeded.
                if (!sent) {
                    EXPECT_EQ(sent.error().message(), c.error);
                }
            }
        }
    }
}

TEST(WsConnect, HandshakeRefusedByTheServer) {
    Runtime runtime{1};
    FakeWsServer server;
    // With the handshake refused, the error must carry the handshake prefix and must not contain
    // the query's key value.
    server.set_reject_handshake(true);
    auto connection = block_on(ws_connect(server.url("/api/ws/l2?api_key=secret"),
                                          std::make_shared<WsConnectCanceller>()));
    ASSERT_FALSE(connection);
    EXPECT_TRUE(connection.error().message().starts_with("WebSocket handshake failed: "))
        << connection.error().message();
    EXPECT_EQ(connection.error().message().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick
