// Servers the TLS clients must refuse: on the QUIC stack (GnuTLS, relay and tunnel) a
// server limited to TLS 1.2, and for the tunnel also an untrusted root and a wrong name;
// on the WebSocket stack (OpenSSL), which takes TLS 1.2 and 1.3, servers limited to
// versions below TLS 1.2, and an untrusted or misnamed one on either version. Control
// rows with acceptable servers show that only the named property makes the difference.

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "core/runtime.hpp"
#include "relay/quic_client.hpp"
#include "relay/ws_client.hpp"
#include "security/support.hpp"
#include "security/tls_peers.hpp"
#include "simkit/test_ca.hpp"
#include "tunnel/session.hpp"
#include "support/log_capture.hpp"

namespace tarnwick::security {
namespace {

constexpr const char* kTls12Only = "NORMAL:-VERS-ALL:+VERS-TLS1.2";

enum class Cert { Trusted, Untrusted, WrongName };

struct QuicCase {
    const char* name;
    Cert cert;
    const char* host;
    const char* priority;  // empty: TLS 1.3
    bool refused;
    const char* reason;  // in the error text of a refusal
};

struct CertFiles {
    std::string certificate;
    std::string private_key;
};

// Each case maps to the shared test CA's certificate and key pair. WrongName breaks out of the
// switch to the final return, so every path returns a pair.
CertFiles cert_files(Cert cert) {
    const auto& ca = simkit::shared_test_ca();
    switch (cert) {
        case Cert::Trusted:
            return {ca.leaf_cert.string(), ca.leaf_key.string()};
        case Cert::Untrusted:
            return {ca.untrusted_cert.string(), ca.untrusted_key.string()};
        case Cert::WrongName:
            break;
    }
    return {ca.wrong_name_cert.string(), ca.wrong_name_key.string()};
}

// The relay and tunnel tests differ only in the ALPN they pass, "pelorin-l2" or "pelorin-tunnel".
// The priority string is passed through unchanged, so an empty one leaves the peer at its default.
QuicPeerOptions peer_options(const QuicCase& c, std::string alpn) {
    QuicPeerOptions o;
    o.alpn = std::move(alpn);
    o.tls_priority = c.priority;
    auto files = cert_files(c.cert);
    o.certificate_file = std::move(files.certificate);
    o.private_key_file = std::move(files.private_key);
    return o;
}

std::string url_of(const QuicCase& c, std::uint16_t port) {
    return std::string("quic://") + c.host + ":" + std::to_string(port);
}

constexpr const char* kUnknownIssuer = "The certificate issuer is unknown";
constexpr const char* kWrongName = "The name in the certificate does not match";

// The relay rows cover versions only. The tunnel rows add each trust and name failure twice, once
// dialled by IP address and once by DNS name.
const QuicCase kVersionCases[] = {
    {"tls13_control", Cert::Trusted, "127.0.0.1", "", false, ""},
    {"tls12_only", Cert::Trusted, "127.0.0.1", kTls12Only, true, "TLS alert"},
};
const QuicCase kTunnelCases[] = {
    {"tls13_control", Cert::Trusted, "127.0.0.1", "", false, ""},
    {"tls12_only", Cert::Trusted, "127.0.0.1", kTls12Only, true, "TLS alert"},
    {"untrusted_root_ip", Cert::Untrusted, "127.0.0.1", "", true, kUnknownIssuer},
    {"untrusted_root_dns", Cert::Untrusted, "localhost", "", true, kUnknownIssuer},
    {"wrong_name_ip", Cert::WrongName, "127.0.0.1", "", true, kWrongName},
    {"wrong_name_dns", Cert::WrongName, "localhost", "", true, kWrongName},
};

class QuicRelayTls : public TrustTestCa, public ::testing::WithParamInterface<QuicCase> {};

TEST_P(QuicRelayTls, OnlyATls13ServerIsAccepted) {
    const auto& c = GetParam();
    QuicTlsPeer peer(peer_options(c, "pelorin-l2"));
    log::ScopedLogCapture logs;
    // Sending true and then dropping the sender stops the client. The end of the test relies on
    // this to expect the status channel to close.
    auto [tx, rx] = make_shutdown_signal();
    auto channels =
        spawn_quic_relay_client(url_of(c, peer.port()), "ABAT", std::nullopt, false, std::move(rx));
    // A refusal must show up as the error line within 10 s, carry the case's reason text, and
    // never log a connection. It must also leave the connected flag false and the peer's handshake
    // count at 0.
    if (c.refused) {
        ASSERT_TRUE(logs->wait_for("L2 QUIC connection error for ABAT: ", 10s));
        EXPECT_TRUE(logs->contains(c.reason));
        EXPECT_FALSE(logs->contains("L2 QUIC: connected to"));
        EXPECT_FALSE(channels.connected->load());
        EXPECT_EQ(peer.handshakes(), 0u);
    } else {
        // An accepted server has to get the client all the way to authentication and subscription,
        // not just through the handshake.
        EXPECT_TRUE(logs->wait_for("L2 QUIC: authenticated and subscribed to ABAT", 10s));
    }
    tx.send(true);
    tx.reset();
    EXPECT_TRUE(closes(channels.status_rx));
}

// Test names take the case name, for example
// Versions/QuicRelayTls.OnlyATls13ServerIsAccepted/tls12_only.
INSTANTIATE_TEST_SUITE_P(Versions, QuicRelayTls, ::testing::ValuesIn(kVersionCases),
                         [](const auto& info) { return std::string(info.param.name); });

class QuicTunnelTls : public TrustTestCa, public ::testing::WithParamInterface<QuicCase> {};

TEST_P(QuicTunnelTls, OnlyAVerifiedTls13ServerIsAccepted) {
    const auto& c = GetParam();
    QuicTlsPeer peer(peer_options(c, "pelorin-tunnel"));
    // block_on waits for the connect to finish. A failed connect yields an empty result whose
    // error message must contain the case's reason.
    auto connection = block_on(connect_tunnel_quic(url_of(c, peer.port()), "k"));
    if (c.refused) {
        ASSERT_FALSE(connection);
        EXPECT_EQ(peer.handshakes(), 0u);
        EXPECT_NE(connection.error().message().find(c.reason), std::string::npos)
            << connection.error().message();
    } else {
        ASSERT_TRUE(connection) << connection.error().message();
        // A successful connection is closed with code 0 and the reason "done".
        connection->close(0, "done");
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, QuicTunnelTls, ::testing::ValuesIn(kTunnelCases),
                         [](const auto& info) { return std::string(info.param.name); });

// min_version and max_version are OpenSSL protocol constants and bound the versions the peer
// offers. There is no reason field, because every refusal is checked against the same "TLS
// handshake failed" text.
struct WssCase {
    const char* name;
    Cert cert;
    int min_version;
    int max_version;
    bool refused;
};

class WssTls : public TrustTestCa, public ::testing::WithParamInterface<WssCase> {};

TEST_P(WssTls, ProtocolVersions) {
    const auto& c = GetParam();
    const auto files = cert_files(c.cert);
    OpenSslTlsPeer peer(files.certificate, files.private_key, c.min_version, c.max_version);
    log::ScopedLogCapture logs;
    auto [tx, rx] = make_shutdown_signal();
    // By name, so that the misnamed certificate is checked against a DNS name as well.
    const std::string url = "wss://localhost:" + std::to_string(peer.port()) + "/api/ws/l2";
    auto channels = spawn_ws_relay_client(url, "ABAT", std::nullopt, false, std::move(rx));
    // The peer is no WebSocket server: even a completed TLS handshake ends in a failed
    // attempt; what counts is whether the handshake completed.
    ASSERT_TRUE(logs->wait_for("L2 WS connect failed (", 10s));
    // Every row expects exactly one accepted TCP connection. A handshake count of 0 therefore
    // comes from the TLS stage, not from a failed connect.
    EXPECT_EQ(peer.accepted(), 1u);
    if (c.refused) {
        EXPECT_EQ(peer.handshakes(), 0u);
        EXPECT_TRUE(logs->contains("TLS handshake failed"));
    } else {
        EXPECT_EQ(peer.handshakes(), 1u);
    }
    tx.send(true);
    tx.reset();
    EXPECT_TRUE(closes(channels.status_rx));
}

// tls12_only is a control row that must succeed, showing that TLS 1.2 alone is accepted.
// tls11_at_most offers TLS 1.0 through 1.1 and must fail. The trust and name failures are repeated
// at 1.2 and at 1.3, so neither version hides them.
INSTANTIATE_TEST_SUITE_P(
    Versions, WssTls,
    ::testing::Values(
        WssCase{"tls13_control", Cert::Trusted, TLS1_3_VERSION, TLS1_3_VERSION, false},
        WssCase{"tls12_only", Cert::Trusted, TLS1_2_VERSION, TLS1_2_VERSION, false},
        WssCase{"tls12_untrusted", Cert::Untrusted, TLS1_2_VERSION, TLS1_2_VERSION, true},
        WssCase{"tls12_wrong_name", Cert::WrongName, TLS1_2_VERSION, TLS1_2_VERSION, true},
        WssCase{"tls13_untrusted", Cert::Untrusted, TLS1_3_VERSION, TLS1_3_VERSION, true},
        WssCase{"tls13_wrong_name", Cert::WrongName, TLS1_3_VERSION, TLS1_3_VERSION, true},
        WssCase{"tls11_only", Cert::Trusted, TLS1_1_VERSION, TLS1_1_VERSION, true},
        WssCase{"tls11_at_most", Cert::Trusted, TLS1_VERSION, TLS1_1_VERSION, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::security
