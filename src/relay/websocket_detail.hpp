#pragma once

// Internal to the WebSocket client: the parsed URL and the per-transport connect steps.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"
#include "relay/websocket.hpp"

namespace tarnwick::ws_detail {

struct WsTarget {
    bool tls = false;
    std::string host;         // for the resolver and certificate checks; IPv6 without brackets
    bool host_is_ip = false;  // no server name indication for an address
    std::string port;
    std::string host_header;  // Host of the handshake request
    std::string target;       // path and query of the handshake request
};

// Never names the URL in its errors: the query may hold the API key.
Result<WsTarget> parse_ws_url(std::string_view url);

// Resolves the host and connects the socket, stoppable by the canceller.
boost::asio::awaitable<Result<void>> open_tcp(boost::asio::ip::tcp::socket& socket,
                                              const WsTarget& target,
                                              std::shared_ptr<WsConnectCanceller> canceller);

boost::asio::awaitable<Result<WsConnectionPtr>> connect_plain(
    WsTarget target, std::shared_ptr<WsConnectCanceller> canceller);
boost::asio::awaitable<Result<WsConnectionPtr>> connect_tls(
    WsTarget target, std::shared_ptr<WsConnectCanceller> canceller);

}  // namespace tarnwick::ws_detail
