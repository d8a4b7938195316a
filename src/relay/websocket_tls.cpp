// WebSocket over TLS: the system's trusted roots plus SSL_CERT_FILE, peer verification,
// host-name verification and server name indication.

#include <cstdlib>
#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "relay/trusted_roots.hpp"
#include "relay/websocket_beast.hpp"

namespace tarnwick::ws_detail {

namespace ssl = asio::ssl;
using TlsStream = ssl::stream<tcp::socket>;

namespace {

struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// The roots every wss connection of the process checks its server against.
struct WsTrustedRoots {
    std::unique_ptr<X509_STORE, StoreFree> store;
};

// What set_default_verify_paths loads, except that OpenSSL would read SSL_CERT_FILE
// itself there, unbounded: the platform's bundle and its hashed folder (or SSL_CERT_DIR,
// whose files are opened one by one, by name). A missing one is no error.
void load_system_roots(X509_STORE* store) {
    (void)X509_STORE_load_file(store, X509_get_default_cert_file());
    const char* folder = std::getenv(X509_get_default_cert_dir_env());
    (void)X509_STORE_load_path(store, folder != nullptr ? folder : X509_get_default_cert_dir());
    ERR_clear_error();
}

// Every certificate of the PEM text; text that is not one is passed over, as a context's
// add_certificate_authority would.
void add_pem_roots(X509_STORE* store, const std::string& pem) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        (void)X509_STORE_add_cert(store, cert);
        X509_free(cert);
    }
    ERR_clear_error();
}

Result<std::shared_ptr<const WsTrustedRoots>> load_roots() {
    auto roots = std::make_shared<WsTrustedRoots>();
    roots->store.reset(X509_STORE_new());
    if (!roots->store) return fail("TLS trust store failed: out of memory");
    load_system_roots(roots->store.get());
    // Added to the system store, for self-hosted relays. Read by us, bounded, so that a
    // FIFO or a device there fails the attempt instead of stalling it; a missing file adds
    // nothing and shows up as a failed verification.
    auto extra = read_extra_trusted_roots();
    if (!extra) return fail(std::move(extra.error()));
    if (!extra->empty()) add_pem_roots(roots->store.get(), *extra);
    return std::shared_ptr<const WsTrustedRoots>(std::move(roots));
}

// Never destroyed: a worker may still verify while the process exits.
LoadedOnce<WsTrustedRoots>& process_roots() {
    static auto* roots = new LoadedOnce<WsTrustedRoots>;
    return *roots;
}

Result<std::shared_ptr<ssl::context>> client_context() {
    auto roots = process_roots().get(load_roots);
    if (!roots) return fail(std::move(roots.error()));
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    // TLS 1.2 or 1.3, each with the verification below; older versions are refused.
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    // Shared, not copied: the store locks its own lookups, and the context takes a
    // reference that it drops when it goes.
    SSL_CTX_set1_cert_store(context->native_handle(), (*roots)->store.get());
    context->set_verify_mode(ssl::verify_peer);
    return context;
}

}  // namespace

asio::awaitable<Result<WsConnectionPtr>> connect_tls(
    WsTarget target, std::shared_ptr<WsConnectCanceller> canceller) {
    auto made = client_context();
    if (!made) co_return std::unexpected(std::move(made.error()));
    auto context = std::move(*made);
    auto& context_ref = *context;
    auto shared = std::make_shared<WsShared<TlsStream>>(
        std::move(context), co_await asio::this_coro::executor, context_ref);
    canceller->on_cancel([shared] { shared->close_socket(); });

    auto& tls = shared->ws.next_layer().next_layer();
    tls.set_verify_callback(ssl::host_name_verification(target.host));
    if (!target.host_is_ip &&
        SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str()) != 1)
        co_return fail("Failed to set the TLS server name");

    auto opened = co_await open_tcp(shared->socket(), target, canceller);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    if (canceller->cancelled()) co_return fail("Connection attempt abandoned");

    auto [ec] =
        co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(fmt::format("TLS handshake failed: {}", ec.message()));
    co_return co_await finish_connect(std::move(shared), std::move(target), std::move(canceller));
}

}  // namespace tarnwick::ws_detail
