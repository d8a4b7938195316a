#pragma once

// The tunnel listener of one feed run and its accept loop.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "core/error.hpp"
#include "core/shutdown.hpp"
#include "tunnel/context.hpp"

namespace tarnwick {

// Binds 127.0.0.1 on a port the system chooses, logs the bound address and spawns the
// accept loop, which ends on `shutdown`. Returns the listener's address.
boost::asio::awaitable<Result<boost::asio::ip::tcp::endpoint>> start_tunnel_listener(
    std::string tunnel_url, std::string api_key, std::string service, ShutdownReceiver shutdown);

// A non-blocking listener on `address` for the given executor's loop; errors are wrapped
// as "Failed to bind tunnel listener". The run always binds 127.0.0.1:0.
Result<boost::asio::ip::tcp::acceptor> bind_tunnel_listener(
    const boost::asio::ip::tcp::endpoint& address, const boost::asio::any_io_executor& executor);

struct TunnelAcceptEvent {
    enum class Kind { Shutdown, Accepted, AcceptError };
    Kind kind = Kind::Shutdown;
    std::optional<boost::asio::ip::tcp::socket> stream;  // Accepted: on a strand of its own
    boost::asio::ip::tcp::endpoint peer;                 // Accepted
    boost::system::error_code error;                     // AcceptError
};

// One iteration's wait: the shutdown signal (true or closed) is examined before the
// listener every time, so a connection arriving with the stop is never accepted. The
// listener must be non-blocking and both must belong to the calling strand's loop.
boost::asio::awaitable<TunnelAcceptEvent> tunnel_accept_select(
    boost::asio::ip::tcp::acceptor& listener, ShutdownReceiver& shutdown);

// Hands every accepted connection to a session task of its own; on the stop, closes the
// shared tunnel connection with code 0 and "shutdown", then the listener. Must run on the
// listener's strand.
boost::asio::awaitable<void> run_tunnel_accept_loop(boost::asio::ip::tcp::acceptor listener,
                                                    TunnelContext context);

}  // namespace tarnwick
