#include "security/tls_peers.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::security {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

// When no stream is accepted, this ends at once. Otherwise it holds the connection until it
// closes, so the reply is not cut off by this coroutine ending.
awaitable<void> answer_first_line(quic::Connection conn) {
    auto stream = co_await conn.accept_bidi_stream();
    if (stream) {
        std::uint8_t buf[512];
        for (;;) {
            auto n = co_await stream->recv.read_some(buf);
            if (!n || *n == 0) break;
            // Only the current chunk is searched. Bytes before the newline are read and dropped,
            // so the reply comes once, after the first chunk that holds one.
            if (std::find(buf, buf + *n, '\n') != buf + *n) {
                (void)co_await stream->send.write_all(std::string_view("{\"status\":\"ok\"}\n"));
                break;
            }
        }
        co_await conn.wait_closed();
    }
}

awaitable<void> quic_accept_loop(quic::Server server,
                                 std::shared_ptr<std::atomic<std::size_t>> handshakes) {
    for (;;) {
        auto conn = co_await server.accept();
        // An empty accept ends the loop. This is what happens once the destructor stops accepting.
        if (!conn) break;
        handshakes->fetch_add(1);
        // Each connection is detached, so the loop goes straight back to accepting.
        asio::co_spawn(co_await asio::this_coro::executor, answer_first_line(*conn),
                       asio::detached);
    }
}

}  // namespace

QuicTlsPeer::QuicTlsPeer(QuicPeerOptions options) {
    quic::ServerConfig sc;
    sc.alpn = {options.alpn};
    sc.certificate_file = options.certificate_file;
    sc.private_key_file = options.private_key_file;
    sc.tls_priority = options.tls_priority;
    // Port 0 lets the system pick a free port, which is read back into port_ below.
    auto server = quic::Server::bind(sc, quic::UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0),
                                     io_.get_executor());
    if (!server) throw std::runtime_error("QUIC peer: " + server.error().message());
    server_ = *server;
    port_ = server_.local_address().port();
    // The work guard keeps io_.run from returning while no connection is pending.
    work_.emplace(io_.get_executor());
    asio::co_spawn(io_, quic_accept_loop(server_, handshakes_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

QuicTlsPeer::~QuicTlsPeer() {
    server_.stop_accepting();
    server_.close_all(0, "peer stopped");
    // Releases this handle to the server before the pause and the stop.
    server_ = quic::Server();
    // A pause at teardown, not a wait for a result: the loop gets a moment to send the
    // connection closes out before it stops, so the clients see an end rather than a
    // silent peer. Nothing checks that they arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    work_.reset();
    // stop drops any handlers still pending, so detached connection coroutines end without
    // finishing.
    io_.stop();
    thread_.join();
}

struct OpenSslTlsPeer::Impl {
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
        io.get_executor()};
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    // Weak pointers do not keep finished streams alive. The destructor locks them to close the
    // ones still open.
    std::vector<std::weak_ptr<asio::ssl::stream<tcp::socket>>> streams;
    std::thread thread;
};

namespace {

awaitable<void> tls_handshake(std::shared_ptr<asio::ssl::stream<tcp::socket>> stream,
                              std::shared_ptr<std::atomic<std::size_t>> handshakes) {
    // as_tuple turns failure into an error code. A handshake the client refuses just goes
    // uncounted.
    auto [ec] =
        co_await stream->async_handshake(asio::ssl::stream_base::server, as_tuple(use_awaitable));
    if (!ec) handshakes->fetch_add(1);
    boost::system::error_code ignored;
    // The socket is closed once the handshake ends, whether it succeeded or not. Only the
    // handshake result matters here.
    stream->lowest_layer().close(ignored);
}

awaitable<void> tls_accept_loop(OpenSslTlsPeer::Impl* impl,
                                std::shared_ptr<std::atomic<std::size_t>> accepted,
                                std::shared_ptr<std::atomic<std::size_t>> handshakes) {
    for (;;) {
        auto [ec, socket] = co_await impl->acceptor.async_accept(as_tuple(use_awaitable));
        // Fails once the destructor closes the acceptor, which ends the loop.
        if (ec) co_return;
        accepted->fetch_add(1);
        auto stream =
            std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), impl->tls);
        // streams is touched only on the io thread, by this loop and by the posted close, so it
        // needs no lock.
        impl->streams.push_back(stream);
        asio::co_spawn(impl->io, tls_handshake(stream, handshakes), asio::detached);
    }
}

}  // namespace

OpenSslTlsPeer::OpenSslTlsPeer(std::string certificate_file, std::string private_key_file,
                               int min_version, int max_version)
    : impl_(std::make_shared<Impl>()) {
    impl_->tls.use_certificate_chain_file(certificate_file);
    impl_->tls.use_private_key_file(private_key_file, asio::ssl::context::pem);
    SSL_CTX* ctx = impl_->tls.native_handle();
    // Old versions need the lowest security level to be offered at all.
    if (min_version < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx, 0);
    // Both calls return 1 on success. Any other result throws before the socket is opened.
    if (SSL_CTX_set_min_proto_version(ctx, min_version) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, max_version) != 1)
        throw std::runtime_error("TLS peer: cannot limit the protocol versions");
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    // The raw Impl pointer is enough, because the destructor joins the thread while impl_ still
    // owns Impl.
    asio::co_spawn(impl_->io, tls_accept_loop(impl_.get(), accepted_, handshakes_), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

OpenSslTlsPeer::~OpenSslTlsPeer() {
    // The close is posted so that the acceptor and streams are only touched on the io thread.
    // Closing the acceptor ends the accept loop, and closing the sockets makes pending handshakes
    // fail.
    asio::post(impl_->io, [impl = impl_.get()] {
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
        for (auto& weak : impl->streams)
            if (auto s = weak.lock()) s->lowest_layer().close(ignored);
    });
    // With the guard gone and every source closed, run returns once the remaining handlers finish.
    // Unlike the QUIC peer, nothing calls stop.
    impl_->work.reset();
    impl_->thread.join();
}

}  // namespace tarnwick::security
