// The trusted roots of each TLS stack are loaded once per process: later connections verify
// with the set of the first successful load, whatever SSL_CERT_FILE names by then, while a
// load that failed is made again by the next connection. Each case is the first user of
// its stack's roots in the process.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "core/runtime.hpp"
#include "quic/quic.hpp"
#include "relay/quic_config.hpp"
#include "relay/websocket.hpp"
#include "simkit/fake_ws_server.hpp"
#include "simkit/test_ca.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

class TrustedRootsOnce : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/tarnwick-roots-once-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
        fifo_ = dir_ / "roots.fifo";
        ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        if (const char* old = std::getenv("SSL_CERT_FILE")) saved_ = old;
    }
    void TearDown() override {
        if (saved_)
            ::setenv("SSL_CERT_FILE", saved_->c_str(), 1);
        else
            ::unsetenv("SSL_CERT_FILE");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static void trust(const fs::path& file) { ::setenv("SSL_CERT_FILE", file.c_str(), 1); }

    static const simkit::TestCa& ca() { return simkit::shared_test_ca(); }

    fs::path dir_;
    fs::path fifo_;  // not a regular file: reading roots from it fails
    std::optional<std::string> saved_;
    Runtime runtime_{2};
};

quic::Server bind_quic_server(const fs::path& cert, const fs::path& key) {
    quic::ServerConfig config;
    config.alpn = {std::string(RELAY_ALPN)};
    config.certificate_file = cert.string();
    config.private_key_file = key.string();
    auto server = quic::Server::bind(
        config, quic::UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_TRUE(server) << server.error().message();
    return server ? std::move(*server) : quic::Server{};
}

// A relay connection's set-up and handshake, as the relay client makes them.
Result<void> quic_handshake(const quic::Server& server) {
    auto config = build_quic_client_config(RELAY_ALPN);
    if (!config) return fail(std::move(config.error()));
    auto endpoint = open_quic_endpoint(std::move(*config));
    if (!endpoint) return fail(std::move(endpoint.error()));
    auto connection = endpoint->connect(server.local_address(), "localhost");
    if (!connection) return fail(std::move(connection.error()));
    return block_on(connection->handshake());
}

// Connects and drops the connection on the strand it used.
boost::asio::awaitable<Result<void>> connect_and_drop(std::string url) {
    auto connection = co_await ws_connect(std::move(url), std::make_shared<WsConnectCanceller>());
    if (!connection) co_return fail(std::move(connection.error()));
    co_return Result<void>{};
}

Result<void> wss_connect(const simkit::FakeWsServer& server) {
    return block_on(connect_and_drop(server.url("/api/ws/l2", "localhost")));
}

TEST_F(TrustedRootsOnce, QuicConnectionsShareTheFirstSetLoaded) {
    const auto trusted = bind_quic_server(ca().leaf_cert, ca().leaf_key);
    const auto untrusted = bind_quic_server(ca().untrusted_cert, ca().untrusted_key);

    trust(fifo_);
    auto refused = build_quic_client_config(RELAY_ALPN);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("is not a regular file"), std::string::npos)
        << refused.error().message();

    // The failed load was not kept: this one reads the file again.
    trust(ca().ca_cert);
    auto first = quic_handshake(trusted);
    ASSERT_TRUE(first) << first.error().message();

    // Neither a file that cannot be read nor other roots change the set loaded.
    trust(fifo_);
    auto again = quic_handshake(trusted);
    EXPECT_TRUE(again) << again.error().message();
    trust(ca().untrusted_ca_cert);
    auto still = quic_handshake(trusted);
    EXPECT_TRUE(still) << still.error().message();
    EXPECT_FALSE(quic_handshake(untrusted));
}

TEST_F(TrustedRootsOnce, WssConnectionsShareTheFirstSetLoaded) {
    const simkit::FakeWsServer trusted(
        simkit::TlsServerFiles{ca().leaf_cert.string(), ca().leaf_key.string()});
    const simkit::FakeWsServer untrusted(
        simkit::TlsServerFiles{ca().untrusted_cert.string(), ca().untrusted_key.string()});

    trust(fifo_);
    auto refused = wss_connect(trusted);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("is not a regular file"), std::string::npos)
        << refused.error().message();

    trust(ca().ca_cert);
    auto first = wss_connect(trusted);
    ASSERT_TRUE(first) << first.error().message();

    trust(fifo_);
    auto again = wss_connect(trusted);
    EXPECT_TRUE(again) << again.error().message();
    trust(ca().untrusted_ca_cert);
    auto still = wss_connect(trusted);
    EXPECT_TRUE(still) << still.error().message();
    EXPECT_FALSE(wss_connect(untrusted));
}

}  // namespace
}  // namespace tarnwick
