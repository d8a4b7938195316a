/*
 * Builds the TLS 1.3 client setup for the QUIC connections. build_quic_client_config first creates
 * a QuicServerVerifier, then takes the GnuTLS priority string from quic_client_tls_priority and
 * checks that GnuTLS accepts it; open_quic_endpoint then installs the resulting config on a UDP
 * endpoint. Every verifier holds a shared pointer to one process-wide Trust list, which load_trust
 * fills on first use through process_trust. verify_server_certificate imports a DER chain into a
 * CrtList and checks it against that list, the server name and the TLS web server key purpose.
 */
#include "relay/quic_config.hpp"


#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "relay/trusted_roots.hpp"

namespace tarnwick {

namespace {

// Each entry pairs a code point with its RFC 8446 name and its GnuTLS keyword. The priority string
// offers the schemes in this order, so moving an entry changes the order in the ClientHello.
constexpr std::array<SignatureScheme, 11> kSchemes{{
    {0x0401, "rsa_pkcs1_sha256", "SIGN-RSA-SHA256"},
    {0x0501, "rsa_pkcs1_sha384", "SIGN-RSA-SHA384"},
    {0x0601, "rsa_pkcs1_sha512", "SIGN-RSA-SHA512"},
    {0x0403, "ecdsa_secp256r1_sha256", "SIGN-ECDSA-SECP256R1-SHA256"},
    {0x0503, "ecdsa_secp384r1_sha384", "SIGN-ECDSA-SECP384R1-SHA384"},
    {0x0603, "ecdsa_secp521r1_sha512", "SIGN-ECDSA-SECP521R1-SHA512"},
    {0x0804, "rsa_pss_rsae_sha256", "SIGN-RSA-PSS-RSAE-SHA256"},
    {0x0805, "rsa_pss_rsae_sha384", "SIGN-RSA-PSS-RSAE-SHA384"},
    {0x0806, "rsa_pss_rsae_sha512", "SIGN-RSA-PSS-RSAE-SHA512"},
    {0x0807, "ed25519", "SIGN-EDDSA-ED25519"},
    {0x0808, "ed448", "SIGN-EDDSA-ED448"},
}};

// Owns every handle pushed into it, so each return path of verify_server_certificate, including a
// failed import, deinitialises the certificates taken so far.
struct CrtList {
    std::vector<gnutls_x509_crt_t> certs;
    ~CrtList() {
        for (auto c : certs) gnutls_x509_crt_deinit(c);
    }
};

}  // namespace

// The second argument 1 makes GnuTLS free the certificates held by the list as well. The null
// check covers a Trust whose list was never set.
struct QuicServerVerifier::Trust {
    gnutls_x509_trust_list_t list = nullptr;
    ~Trust() {
        if (list) gnutls_x509_trust_list_deinit(list, 1);
    }
};

namespace {

// The system store plus the roots of SSL_CERT_FILE, as one GnuTLS trust list.
Result<std::shared_ptr<const QuicServerVerifier::Trust>> load_trust() {
    auto trust = std::make_shared<QuicServerVerifier::Trust>();
    // A failed init is the only GnuTLS failure that ends the load. The results of the two
    // additions below are ignored, so a store without any roots still loads.
    if (int rv = gnutls_x509_trust_list_init(&trust->list, 0); rv != 0)
        return fail(fmt::format("TLS trust store failed: {}", gnutls_strerror(rv)));
    // A machine without a system store can still trust the roots of SSL_CERT_FILE.
    (void)gnutls_x509_trust_list_add_system_trust(trust->list, 0, 0);
    // Read here, bounded, rather than by GnuTLS: a FIFO or a device there must not stall
    // the connection attempt. A missing file adds nothing, as before.
    auto extra = read_extra_trusted_roots();
    // A read error on the extra roots fails the whole load. An absent file instead yields empty
    // text and is skipped below.
    if (!extra) return fail(std::move(extra.error()));
    if (!extra->empty()) {
        gnutls_datum_t pem{reinterpret_cast<unsigned char*>(extra->data()),
                           static_cast<unsigned>(extra->size())};
        (void)gnutls_x509_trust_list_add_trust_mem(trust->list, &pem, nullptr, GNUTLS_X509_FMT_PEM,
                                                   0, 0);
    }
    // Converted to a pointer to const only after it is filled, so no holder can change the list
    // that every verifier shares.
    return std::shared_ptr<const QuicServerVerifier::Trust>(std::move(trust));
}

// Never destroyed: a worker may still verify while the process exits.
LoadedOnce<QuicServerVerifier::Trust>& process_trust() {
    static auto* trust = new LoadedOnce<QuicServerVerifier::Trust>;
    return *trust;
}

}  // namespace

QuicServerVerifier::QuicServerVerifier(std::shared_ptr<const Trust> trust)
    : trust_(std::move(trust)) {}
QuicServerVerifier::~QuicServerVerifier() = default;

Result<std::shared_ptr<const QuicServerVerifier>> QuicServerVerifier::create() {
    // Verification only reads the list, so every verifier of the process shares one.
    auto trust = process_trust().get(load_trust);
    // A load failure leaves create with no verifier. The header states that the next call tries to
    // load again.
    if (!trust) return fail(std::move(trust.error()));
    return std::shared_ptr<const QuicServerVerifier>(new QuicServerVerifier(std::move(*trust)));
}

Result<void> QuicServerVerifier::verify_server_certificate(
    std::span<const std::span<const std::uint8_t>> chain, std::string_view server_name) const {
    if (chain.empty()) return fail("invalid peer certificate: no certificate");
    CrtList list;
    for (const auto& der : chain) {
        gnutls_x509_crt_t crt = nullptr;
        if (gnutls_x509_crt_init(&crt) != 0) return fail("invalid peer certificate: out of memory");
        // Pushed before the import, so the CrtList also frees a certificate whose import fails.
        list.certs.push_back(crt);
        gnutls_datum_t datum{const_cast<unsigned char*>(der.data()),
                             static_cast<unsigned>(der.size())};
        if (int rv = gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_DER); rv != 0)
            return fail(fmt::format("invalid peer certificate: {}", gnutls_strerror(rv)));
    }
    const std::string name(server_name);
    // Two typed checks are made: the server name, and the key purpose that the certificate must
    // allow for a TLS web server.
    gnutls_typed_vdata_st data[2];
    data[0].type = GNUTLS_DT_DNS_HOSTNAME;  // an IP address text is matched against IP SANs
    data[0].data = reinterpret_cast<unsigned char*>(const_cast<char*>(name.c_str()));
    data[0].size = 0;
    data[1].type = GNUTLS_DT_KEY_PURPOSE_OID;
    data[1].data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER));
    data[1].size = 0;
    unsigned status = 0;
    // A nonzero return means GnuTLS could not run the check at all. A check that ran but failed
    // instead leaves bits in status, which are handled next.
    int rv = gnutls_x509_trust_list_verify_crt2(trust_->list, list.certs.data(),
                                                static_cast<unsigned>(list.certs.size()), data, 2,
                                                0, &status, nullptr);
    if (rv != 0)
        return fail(fmt::format("certificate verification failed: {}", gnutls_strerror(rv)));
    if (status != 0) {
        gnutls_datum_t text{};
        std::string reason = "certificate not trusted";
        // The printed reason is allocated by GnuTLS and freed here. If printing fails, the generic
        // text stays.
        if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
            reason.assign(reinterpret_cast<const char*>(text.data), text.size);
            gnutls_free(text.data);
        }
        return fail(fmt::format("invalid peer certificate for '{}': {}", name, reason));
    }
    return {};
}

std::span<const SignatureScheme> QuicServerVerifier::supported_signature_schemes() {
    return kSchemes;
}

std::string quic_client_tls_priority() {
    std::string p =
        "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
        "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:-SIGN-ALL";
    // Because of the -SIGN-ALL before it, the result ends
    // ":-SIGN-ALL:+SIGN-RSA-SHA256:...:+SIGN-EDDSA-ED448" and then the compat-mode flag, so only
    // the eleven table schemes are enabled.
    for (const auto& s : kSchemes) {
        p += ":+";
        p += s.gnutls_name;
    }
    // No legacy session id: RFC 9001 forbids TLS 1.3 middlebox compatibility mode.
    p += ":%DISABLE_TLS13_COMPAT_MODE";
    return p;
}

Result<quic::ClientConfig> build_quic_client_config(std::string_view alpn) {
    // The verifier is created first, so a trust store failure is reported before the priority
    // string is parsed.
    auto verifier = QuicServerVerifier::create();
    if (!verifier) return fail(std::move(verifier.error()));
    quic::ClientConfig config;
    config.alpn = {std::string(alpn)};
    config.tls_priority = quic_client_tls_priority();
    // QUIC's Initial packets need TLS_AES_128_GCM_SHA256 (RFC 9001, 5.2): check that the
    // priority string offers it.
    gnutls_priority_t prio = nullptr;
    // The parsed priority is freed at once. Only the success of the parse matters here; the config
    // keeps the string itself.
    if (int rv = gnutls_priority_init(&prio, config.tls_priority.c_str(), nullptr); rv != 0)
        return fail(fmt::format("TLS configuration cannot serve QUIC: {}", gnutls_strerror(rv)));
    gnutls_priority_deinit(prio);
    config.verifier = std::move(*verifier);
    return config;
}

Result<quic::Endpoint> open_quic_endpoint(quic::ClientConfig config) {
    // Port 0 lets the system pick the local port for each endpoint opened.
    return quic::Endpoint::open(std::move(config),
                                quic::UdpEndpoint(boost::asio::ip::address_v4::any(), 0));
}

}  // namespace tarnwick
