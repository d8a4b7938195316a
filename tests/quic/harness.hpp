/*
 * Provides a gtest fixture that binds a QUIC server on the loopback at an ephemeral port with the
 * shared test CA's leaf certificate and the "test-alpn" protocol, and builds client configurations
 * around a verifier the test chooses. ScriptedVerifier records the chain length and server name it
 * was asked about, and fails with its refusal text when one was given. Tests set server_transport
 * or client_transport first, because each is copied into a config only when bind_server() or
 * client_config() runs. read_all collects a receive stream into a string until the stream reports
 * its end.
 */
#pragma once

// The QUIC suites' fixture: a server on 127.0.0.1 with the shared test CA, and clients
// that trust whatever a scripted verifier says.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/runtime.hpp"
#include "quic/quic.hpp"
#include "simkit/test_ca.hpp"

namespace tarnwick::quic {

using boost::asio::awaitable;

inline const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";

class ScriptedVerifier final : public CertificateVerifier {
  public:
    explicit ScriptedVerifier(std::string refusal = {}) : refusal_(std::move(refusal)) {}
    Result<void> verify_server_certificate(std::span<const std::span<const std::uint8_t>> chain,
                                           std::string_view server_name) const override {
        // The recording fields are mutable because the override is const; each call overwrites
        // them, so they hold only the last call's values.
        seen_chain_length = chain.size();
        seen_name = std::string(server_name);
        // An empty refusal means accept; any other text becomes the failure message, which the
        // handshake error and the close reason then carry, as the refused-certificate test checks.
        if (!refusal_.empty()) return fail(refusal_);
        return {};
    }
    mutable std::size_t seen_chain_length = 0;
    mutable std::string seen_name;

  private:
    std::string refusal_;
};

class QuicLayer : public ::testing::Test {
  protected:
    // SetUp binds with the default server_transport; a test that changes it must call
    // bind_server() again, which replaces server.
    void SetUp() override { bind_server(); }

    // Binds (again) with the current server_transport.
    void bind_server() {
        const auto& ca = simkit::shared_test_ca();
        ServerConfig sc;
        sc.alpn = {"test-alpn"};
        sc.certificate_file = ca.leaf_cert.string();
        sc.private_key_file = ca.leaf_key.string();
        sc.transport = server_transport;
        auto s = Server::bind(sc, UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        ASSERT_TRUE(s) << s.error().message();
        server = *s;
    }

    ClientConfig client_config(std::shared_ptr<const CertificateVerifier> verifier,
                               std::string alpn = "test-alpn") {
        ClientConfig c;
        c.alpn = {std::move(alpn)};
        c.tls_priority = kPriority;
        c.verifier = std::move(verifier);
        c.transport = client_transport;
        return c;
    }

    Result<Connection> connect(ClientConfig config) {
        auto ep = Endpoint::open(std::move(config), UdpEndpoint(boost::asio::ip::udp::v4(), 0));
        if (!ep) return fail(ep.error());
        // Each call opens a fresh endpoint on an ephemeral IPv4 port and dials the server under
        // the name "localhost", which ScriptedVerifier then records.
        return ep->connect(server.local_address(), "localhost");
    }

    Runtime runtime{3};
    TransportSettings server_transport;
    TransportSettings client_transport;
    Server server;
};

inline awaitable<Result<std::string>> read_all(RecvStream rx) {
    std::string out;
    std::uint8_t buf[4096];
    for (;;) {
        auto n = co_await rx.read_some(buf);
        if (!n) co_return fail(n.error());
        // A zero-byte read marks the end of the stream and returns everything gathered; a read
        // error discards the partial text.
        if (*n == 0) co_return out;
        out.append(reinterpret_cast<char*>(buf), *n);
    }
}

}  // namespace tarnwick::quic
