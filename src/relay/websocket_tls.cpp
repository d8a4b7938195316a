// WebSocket over TLS: the system's trusted roots plus SSL_CERT_FILE, peer verification,
// host-name verification and server name indication.

#include <cstdlib>

#include <openssl/err.h>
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

// What set_default_verify_paths loads, except that OpenSSL would read SSL_CERT_FILE
// itself there, unbounded: the platform's bundle and its hashed folder (or SSL_CERT_DIR,
// whose files are opened one by one, by name). A missing one is no error.
void load_system_roots(ssl::context& context) {
    X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
    (void)X509_STORE_load_file(store, X509_get_default_cert_file());
    const char* folder = std::getenv(X509_get_default_cert_dir_env());
    (void)X509_STORE_load_path(store, folder != nullptr ? folder : X509_get_default_cert_dir());
    ERR_clear_error();
}

Result<std::shared_ptr<ssl::context>> client_context() {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    // TLS 1.2 or 1.3, each with the verification below; older versions are refused.
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    load_system_roots(*context);
    // Added to the system store, for self-hosted relays. Read by us, bounded, so that a
    // FIFO or a device there fails the attempt instead of stalling it; a missing file adds
    // nothing and shows up as a failed verification.
    auto extra = read_extra_trusted_roots();
    if (!extra) return fail(std::move(extra.error()));
    boost::system::error_code ignored;
    if (!extra->empty()) context->add_certificate_authority(asio::buffer(*extra), ignored);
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
