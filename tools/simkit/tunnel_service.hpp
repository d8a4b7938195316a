#pragma once

// The relay's tunnel service, server side, on 127.0.0.1: QUIC connections with the ALPN
// "pelorin-tunnel". On each connection the first bidirectional stream carries the auth line
// and its reply; every further one carries a service line and its reply and then the raw
// bytes of one TCP connection, bridged to a port on 127.0.0.1 (or echoed back). What is
// answered is up to the rules it is given: the simulated relay's (any key, the service
// "ibkr" to a gateway) or a test's script. Its public calls are thread-safe; the serving
// itself runs on the executor it is given.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quic/quic.hpp"

namespace tarnwick::simkit {

inline constexpr std::string_view kTunnelAlpn = "pelorin-tunnel";

struct AuthAnswer {
    std::string reply;     // written as is, LF included when wanted
    bool finish = false;   // finish the auth stream right after the reply
    bool accepted = true;  // false: no tunnel stream is served on the connection
};

struct ServiceAnswer {
    std::string reply;              // written in one write, ahead of any bridged byte
    bool finish = false;            // finish the stream right after the reply, without bridging
    std::uint16_t target_port = 0;  // 127.0.0.1 port the stream is bridged to; 0 echoes it
};

class TunnelRules {
  public:
    virtual ~TunnelRules() = default;
    // The answer to an auth line, as read with its LF.
    virtual boost::asio::awaitable<AuthAnswer> answer_auth(std::string line) = 0;
    // The answer to a service line, as read with its LF.
    virtual ServiceAnswer answer_service(std::string line) = 0;
};

// The simulated relay's rules: an auth line with the action "auth" and a string "api_key"
// is accepted whatever the key (it is never printed); the service "ibkr" is bridged to the
// gateway on 127.0.0.1:`gateway_port`; anything else gets an error reply and is finished.
std::shared_ptr<TunnelRules> relay_tunnel_rules(std::uint16_t gateway_port);

class TunnelServer {
  public:
    TunnelServer(boost::asio::any_io_executor executor, std::shared_ptr<TunnelRules> rules);
    ~TunnelServer();
    TunnelServer(const TunnelServer&) = delete;
    TunnelServer& operator=(const TunnelServer&) = delete;

    // Serves every connection the server accepts, until it stops accepting.
    void serve_all(quic::Server server);
    // Serves one connection whose handshake has completed.
    void serve(quic::Connection connection);

    // Connections served so far.
    [[nodiscard]] int connections() const;
    // Close reasons of the connections that have ended, in the order they ended.
    [[nodiscard]] std::vector<quic::CloseReason> closed() const;
    // Tunnel streams that are being bridged now.
    [[nodiscard]] int open_tunnel_streams() const;

    bool wait_for_closed(std::size_t n, std::chrono::milliseconds timeout) const;
    bool wait_for_connections(int n, std::chrono::milliseconds timeout) const;
    bool wait_for_open_tunnel_streams(int n, std::chrono::milliseconds timeout) const;

    // Closes every open connection with this application code and reason.
    void close_connections(std::uint64_t code, std::string_view reason);
    // Resets the sending side of every open tunnel stream.
    void reset_tunnel_streams(std::uint64_t code);
    // Closes every open connection and every bridged TCP connection, then waits up to
    // `timeout` until all the serving has ended; true when it has.
    bool stop(std::uint64_t code, std::string_view reason, std::chrono::milliseconds timeout);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace tarnwick::simkit
