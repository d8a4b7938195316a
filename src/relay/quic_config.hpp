#pragma once

// The client set-up shared by the relay's and the tunnel's QUIC connections: the TLS 1.3
// client configuration with one ALPN id, the server-certificate verifier and the client
// endpoint.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "quic/quic.hpp"

namespace tarnwick {

inline constexpr std::string_view RELAY_ALPN = "pelorin-l2";
inline constexpr std::string_view TUNNEL_ALPN = "pelorin-tunnel";

struct SignatureScheme {
    std::uint16_t code;            // TLS SignatureScheme code point
    std::string_view name;         // RFC 8446 name
    std::string_view gnutls_name;  // GnuTLS priority keyword
};

// Checks the server: the chain must lead to a trusted root (the system store, plus the
// PEM file named by SSL_CERT_FILE when set), be valid now, and name the server (a DNS
// name, or an IP address when the URL gave one). Immutable once built; shareable. The
// roots are loaded once per process and shared by every verifier.
class QuicServerVerifier final : public quic::CertificateVerifier {
  public:
    // Loads the trusted roots on the process's first use; fails when no trust store can be
    // set up at all (then the next call tries again).
    static Result<std::shared_ptr<const QuicServerVerifier>> create();
    ~QuicServerVerifier() override;
    QuicServerVerifier(const QuicServerVerifier&) = delete;
    QuicServerVerifier& operator=(const QuicServerVerifier&) = delete;

    [[nodiscard]] std::string debug_text() const { return "QuicServerVerifier"; }
    [[nodiscard]] Result<void> verify_server_certificate(
        std::span<const std::span<const std::uint8_t>> chain,
        std::string_view server_name) const override;
    // The schemes offered in the ClientHello, in order. The TLS library checks the
    // server's CertificateVerify signature against them with the end-entity key.
    [[nodiscard]] static std::span<const SignatureScheme> supported_signature_schemes();
    [[nodiscard]] bool requires_raw_public_keys() const { return false; }
    // No certificate authorities list is sent.
    [[nodiscard]] std::vector<std::string> root_hint_subjects() const { return {}; }

    struct Trust;  // the loaded roots, immutable

  private:
    explicit QuicServerVerifier(std::shared_ptr<const Trust> trust);
    std::shared_ptr<const Trust> trust_;
};

// The GnuTLS priority string of the client: TLS 1.3 only, the schemes above in order.
[[nodiscard]] std::string quic_client_tls_priority();

// TLS 1.3 client configuration with a new verifier, no client certificate and the single
// ALPN id, with the QUIC layer's default transport settings.
[[nodiscard]] Result<quic::ClientConfig> build_quic_client_config(std::string_view alpn);

// A client endpoint on 0.0.0.0:0 (an ephemeral IPv4 port) with `config` installed.
[[nodiscard]] Result<quic::Endpoint> open_quic_endpoint(quic::ClientConfig config);

}  // namespace tarnwick
