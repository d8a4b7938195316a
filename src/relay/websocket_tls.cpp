// WebSocket over TLS: the system's trusted roots plus SSL_CERT_FILE, peer verification,
// host-name verification and server name indication.

#include <cstdlib>

#include <openssl/ssl.h>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "relay/websocket_beast.hpp"

namespace tarnwick::ws_detail {

namespace ssl = asio::ssl;
using TlsStream = ssl::stream<tcp::socket>;

namespace {

std::shared_ptr<ssl::context> client_context() {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    // TLS 1.3 only, as on the QUIC connections: a server that cannot speak it is refused.
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_3_VERSION);
    boost::system::error_code ignored;
    context->set_default_verify_paths(ignored);
    // Added to the system store, for self-hosted relays; a missing file shows up as a
    // failed verification.
    if (const char* extra = std::getenv("SSL_CERT_FILE"); extra != nullptr && *extra != '\0')
        context->load_verify_file(extra, ignored);
    context->set_verify_mode(ssl::verify_peer);
    return context;
}

}  // namespace

asio::awaitable<Result<WsConnectionPtr>> connect_tls(
    WsTarget target, std::shared_ptr<WsConnectCanceller> canceller) {
    auto context = client_context();
    auto& context_ref = *context;
    auto shared = std::make_shared<WsShared<TlsStream>>(
        std::move(context), co_await asio::this_coro::executor, context_ref);
    canceller->on_cancel([shared] { shared->close_socket(); });

    auto& tls = shared->ws.next_layer();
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
