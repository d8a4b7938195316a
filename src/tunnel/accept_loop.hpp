#pragma once

// The tunnel listener of one feed run and its accept loop.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "core/error.hpp"
#include "core/shutdown.hpp"
#include "tunnel/context.hpp"

namespace tarnwick {

// The local ports of the viewer's own API client, each learned before its connect starts.
// The listener carries only connections from them: any other local process that finds
// the port would otherwise ride the run's authenticated tunnel.
class TunnelClientPorts {
  public:
    // A port the API client has bound for a connect to the listener. Only the latest
    // TUNNEL_EXPECTED_PORTS_MAX are kept; a connect gives each one use.
    void expect(std::uint16_t port);
    // True, once per expected port, for a connection from it on 127.0.0.1.
    [[nodiscard]] bool admit(const boost::asio::ip::tcp::endpoint& peer);

  private:
    std::mutex mutex_;
    std::deque<std::uint16_t> ports_;
};

inline constexpr std::size_t TUNNEL_EXPECTED_PORTS_MAX = 16;
using TunnelClientPortsRef = std::shared_ptr<TunnelClientPorts>;

// Binds 127.0.0.1 on a port the system chooses, logs the bound address and spawns the
// accept loop, which ends on `shutdown`. Returns the listener's address. With `admitted`
// only connections from its ports are carried; without, every one is (for harnesses that
// drive the listener with plain TCP clients; a feed run always passes it).
boost::asio::awaitable<Result<boost::asio::ip::tcp::endpoint>> start_tunnel_listener(
    std::string tunnel_url, std::string api_key, std::string service, ShutdownReceiver shutdown,
    TunnelClientPortsRef admitted = nullptr);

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

// Hands every accepted connection that `admitted` lets in (all, without it) to a session
// task of its own and closes the others; on the stop, closes the shared tunnel connection
// with code 0 and "shutdown", then the listener. Must run on the listener's strand.
boost::asio::awaitable<void> run_tunnel_accept_loop(boost::asio::ip::tcp::acceptor listener,
                                                    TunnelContext context,
                                                    TunnelClientPortsRef admitted = nullptr);

}  // namespace tarnwick
