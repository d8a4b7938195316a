/*
 * Carries local TCP connections into the tunnel. start_tunnel_listener binds a non-blocking
 * loopback listener, builds a context with a fresh shared connection slot, and spawns
 * run_tunnel_accept_loop on a worker strand. Each pass of the loop calls tunnel_accept_select,
 * which tries a non-blocking accept and otherwise waits for readiness or the stop. An accepted
 * peer must match a port announced earlier through TunnelClientPorts::expect, which is consumed by
 * the match; admitted connections each get a session task on their own strand, all sharing the one
 * connection slot that is closed on the stop.
 */
#include "tunnel/accept_loop.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"
#include "core/socket_address.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "tunnel/session.hpp"

namespace tarnwick {

namespace asio = boost::asio;
using asio::ip::tcp;

void TunnelClientPorts::expect(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    // At most 16 ports are kept: a 17th expect drops the oldest.
    if (ports_.size() == TUNNEL_EXPECTED_PORTS_MAX) ports_.pop_front();
    ports_.push_back(port);
}

bool TunnelClientPorts::admit(const tcp::endpoint& peer) {
    // The address check needs no lock; an IPv6 loopback peer does not equal the IPv4 loopback
    // address and is refused.
    if (peer.address() != asio::ip::address(asio::ip::address_v4::loopback())) return false;
    std::lock_guard lock(mutex_);
    auto it = std::find(ports_.begin(), ports_.end(), peer.port());
    if (it == ports_.end()) return false;
    // Erasing the match means a second connection from the same port needs another expect.
    ports_.erase(it);
    return true;
}

Result<tcp::acceptor> bind_tunnel_listener(const tcp::endpoint& address,
                                           const asio::any_io_executor& executor) {
    tcp::acceptor listener(executor);
    boost::system::error_code ec;
    listener.open(address.protocol(), ec);
    // Each step runs only if the previous one succeeded, so the first error is the one reported.
    if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener.bind(address, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    // Non-blocking is required: tunnel_accept_select calls the synchronous accept and treats
    // would_block as "nothing pending yet".
    if (!ec) listener.non_blocking(true, ec);
    if (ec) return fail(Error(ec.message()).context("Failed to bind tunnel listener"));
    return listener;
}

asio::awaitable<Result<tcp::endpoint>> start_tunnel_listener(std::string tunnel_url,
                                                             std::string api_key,
                                                             std::string service,
                                                             ShutdownReceiver shutdown,
                                                             TunnelClientPortsRef admitted) {
    auto strand = make_worker_strand();
    Result<tcp::acceptor> bound_listener =
        bind_tunnel_listener(tcp::endpoint(asio::ip::address_v4::loopback(), 0), strand);
    if (!bound_listener) co_return std::unexpected(std::move(bound_listener.error()));
    tcp::acceptor listener = std::move(*bound_listener);

    boost::system::error_code ec;
    const tcp::endpoint bound = listener.local_endpoint(ec);
    if (ec) {
        // The listener is closed before the error is returned, since nothing else will hold it.
        boost::system::error_code ignored;
        listener.close(ignored);
        co_return fail(ec.message());
    }
    TW_INFO(log_target::kTunnelClient, "Tunnel listener bound on {}", socket_address_text(bound));

    TunnelContext context{std::move(tunnel_url), std::move(api_key), std::move(service),
                          std::make_shared<TunnelConnectionSlot>(), std::move(shutdown)};
    spawn_on(strand,
             run_tunnel_accept_loop(std::move(listener), std::move(context), std::move(admitted)));
    co_return bound;
}

asio::awaitable<TunnelAcceptEvent> tunnel_accept_select(tcp::acceptor& listener,
                                                        ShutdownReceiver& shutdown) {
    using namespace asio::experimental::awaitable_operators;
    std::optional<tcp::socket> stream;
    for (;;) {
        if (shutdown.is_shutdown()) co_return TunnelAcceptEvent{};
        // The session runs on the stream's own strand.
        if (!stream) stream.emplace(make_worker_strand());
        TunnelAcceptEvent event;
        listener.accept(*stream, event.peer, event.error);
        if (!event.error) {
            // The bridge writes each chunk as the tunnel delivers it; with Nagle's algorithm
            // one that follows another would wait for the API client's delayed ACK.
            boost::system::error_code ignored;
            stream->set_option(tcp::no_delay(true), ignored);
            event.kind = TunnelAcceptEvent::Kind::Accepted;
            event.stream = std::move(stream);
            co_return event;
        }
        // Any error other than "nothing pending" ends the wait as AcceptError.
        if (event.error != asio::error::would_block && event.error != asio::error::try_again) {
            event.kind = TunnelAcceptEvent::Kind::AcceptError;
            co_return event;
        }
        // Only non-consuming waits are raced; both sources are examined again above.
        co_await (
            listener.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable)) ||
            shutdown.wait_for_shutdown());
    }
}

namespace {

// Closes the shared connection, waiting for a connect that holds the slot to finish.
asio::awaitable<void> close_tunnel_connection(TunnelSlotRef slot) {
    // Holding the slot lock keeps the close from racing a session that is still connecting.
    AsyncMutex::Guard guard = co_await slot->lock.lock();
    std::optional<quic::Connection> connection = std::exchange(slot->connection, std::nullopt);
    if (connection) connection->close(0, "shutdown");
}

}  // namespace

asio::awaitable<void> run_tunnel_accept_loop(tcp::acceptor listener, TunnelContext context,
                                             TunnelClientPortsRef admitted) {
    for (;;) {
        TunnelAcceptEvent event = co_await tunnel_accept_select(listener, context.shutdown);
        if (event.kind == TunnelAcceptEvent::Kind::Shutdown) {
            TW_INFO(log_target::kTunnelClient, "Tunnel accept loop shutting down");
            // The shared connection is closed before leaving, so sessions do not keep it open past
            // the stop.
            co_await close_tunnel_connection(context.connection);
            break;
        }
        if (event.kind == TunnelAcceptEvent::Kind::AcceptError) {
            TW_WARN(log_target::kTunnelClient, "Tunnel accept error: {}", event.error.message());
            // An accept error ends the loop; the listener is then closed below.
            break;
        }
        // With no admitted set every peer is carried.
        if (admitted && !admitted->admit(event.peer)) {
            TW_WARN(log_target::kTunnelClient,
                    "Tunnel refused TCP from {}: not the viewer's API client",
                    socket_address_text(event.peer));
            boost::system::error_code ignored;
            // The refused socket is closed and the loop goes on accepting.
            event.stream->close(ignored);
            continue;
        }
        TW_DEBUG(log_target::kTunnelClient, "Tunnel accepted TCP from {}",
                 socket_address_text(event.peer));
        // The stream's executor is the strand it was created on in tunnel_accept_select, so its
        // session runs there.
        auto executor = event.stream->get_executor();
        spawn_on(executor,
                 tunnel_session_task(std::move(*event.stream), event.peer, context.tunnel_url,
                                     context.api_key, context.service, context.connection));
    }
    // Further connection attempts to the port are refused from here on.
    boost::system::error_code ignored;
    listener.close(ignored);
}

}  // namespace tarnwick
