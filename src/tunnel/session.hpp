#pragma once

// One tunnel session per accepted TCP connection: the shared, authenticated QUIC
// connection to the tunnel service, the per-connection service handshake, then the bridge.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"
#include "quic/quic.hpp"
#include "tunnel/context.hpp"

namespace tarnwick {

// {"service":"<service>"} and a line feed; 19 bytes for "ibkr".
[[nodiscard]] std::string tunnel_service_line(std::string_view service);

// The body of the detached task of one accepted connection: the session, and its WARN
// line when it failed before the bridge.
boost::asio::awaitable<void> tunnel_session_task(boost::asio::ip::tcp::socket stream,
                                                 boost::asio::ip::tcp::endpoint peer,
                                                 std::string tunnel_url, std::string api_key,
                                                 std::string service, TunnelSlotRef slot);

// Connection, stream handshake and bridge. The TCP stream is closed on every way out; it
// is not touched before the bridge starts.
boost::asio::awaitable<Result<void>> handle_tunnel_session(
    boost::asio::ip::tcp::socket stream, boost::asio::ip::tcp::endpoint peer, TunnelSlotRef slot,
    std::string tunnel_url, std::string api_key, std::string service);

// A handle of the slot's live connection; connects and authenticates a new one first when
// the slot is empty or its connection has a close reason.
boost::asio::awaitable<Result<quic::Connection>> ensure_tunnel_connection(TunnelSlotRef slot,
                                                                          std::string tunnel_url,
                                                                          std::string api_key);

// A new QUIC connection to the tunnel service whose auth exchange succeeded.
boost::asio::awaitable<Result<quic::Connection>> connect_tunnel_quic(std::string tunnel_url,
                                                                     std::string api_key);

// A new stream on `connection` whose service handshake succeeded. Bytes the gateway sent
// behind its reply line stay in the stream.
boost::asio::awaitable<Result<quic::BidiStream>> open_tunnel_stream(quic::Connection connection,
                                                                    std::string service);

// Keeps an auth stream open, neither reading, writing nor finishing it, for as long as its
// connection lives; the gateway must not see it end while the connection serves sessions.
boost::asio::awaitable<void> hold_tunnel_auth_stream(quic::SendStream send, quic::RecvStream recv,
                                                     quic::Connection connection);

}  // namespace tarnwick
