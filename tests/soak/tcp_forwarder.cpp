/*
 * Forwards TCP connections from a fixed loopback port to whichever upstream port is set when each
 * client is accepted, all on one io_context thread. accept_loop takes a client, join connects it
 * upstream and starts two pump coroutines copying bytes each way; when either pump stops, the
 * shared Pair closes both sockets so the other pump ends too. Every socket is kept by weak pointer
 * in Impl, and the destructor posts onto the thread to close the acceptor and any socket still
 * alive before joining.
 */
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "soak/soak_relay.hpp"

namespace tarnwick::soak {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

struct TcpForwarder::Impl {
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
        io.get_executor()};
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::vector<std::weak_ptr<tcp::socket>> sockets;  // relay thread only
};

namespace {

struct Pair {
    std::shared_ptr<tcp::socket> a;
    std::shared_ptr<tcp::socket> b;
    void close() {
        boost::system::error_code ignored;
        a->close(ignored);
        b->close(ignored);
    }
};

awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                     std::shared_ptr<Pair> pair) {
    // Up to 16 KiB per read; each read is written in full before the next.
    std::array<char, 16384> buf{};
    for (;;) {
        auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
        if (ec) break;
        auto [wec, w] =
            co_await asio::async_write(*to, asio::buffer(buf.data(), n), as_tuple(use_awaitable));
        if (wec) break;
    }
    // Reached on any read or write error, end of stream included, so one side's end tears down
    // both.
    pair->close();
}

awaitable<void> join(TcpForwarder::Impl* impl, std::shared_ptr<tcp::socket> client,
                     std::uint16_t upstream_port) {
    auto upstream = std::make_shared<tcp::socket>(impl->io);
    // Recorded before the connect so the destructor can close a connect still pending.
    impl->sockets.push_back(upstream);
    auto [ec] = co_await upstream->async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), upstream_port), as_tuple(use_awaitable));
    // No upstream listening: the client is closed at once and sees its connection end.
    if (ec) {
        boost::system::error_code ignored;
        client->close(ignored);
        co_return;
    }
    boost::system::error_code ignored;
    // Nagle's algorithm is turned off so small frames are not held back.
    upstream->set_option(tcp::no_delay(true), ignored);
    client->set_option(tcp::no_delay(true), ignored);
    auto pair = std::make_shared<Pair>(Pair{client, upstream});
    asio::co_spawn(impl->io, pump(client, upstream, pair), asio::detached);
    asio::co_spawn(impl->io, pump(upstream, client, pair), asio::detached);
}

// upstream is read once per accepted client, so set_upstream affects only later connections.
awaitable<void> accept_loop(TcpForwarder::Impl* impl, std::atomic<std::uint16_t>* upstream) {
    for (;;) {
        auto client = std::make_shared<tcp::socket>(impl->io);
        auto [ec] = co_await impl->acceptor.async_accept(*client, as_tuple(use_awaitable));
        // Accept fails once the destructor closes the acceptor, ending the loop.
        if (ec) co_return;
        impl->sockets.push_back(client);
        asio::co_spawn(impl->io, join(impl, client, upstream->load()), asio::detached);
    }
}

}  // namespace

TcpForwarder::TcpForwarder() : impl_(std::make_shared<Impl>()) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, accept_loop(impl_.get(), &upstream_), asio::detached);
    // The thread keeps a raw Impl pointer; the destructor joins it before impl_ goes.
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

TcpForwarder::~TcpForwarder() {
    // sockets is touched only on the forwarder's thread, so the closing runs there.
    asio::post(impl_->io, [impl = impl_.get()] {
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
        for (auto& weak : impl->sockets)
            if (auto s = weak.lock()) s->close(ignored);
    });
    // Without the guard, run() returns once the closed sockets' coroutines have ended.
    impl_->work.reset();
    impl_->thread.join();
}

}  // namespace tarnwick::soak
