#pragma once

// The relay's WebSocket side on 127.0.0.1: the Level II endpoint (/api/ws/l2: binary relay
// frames, LULD frames only after "subscribe_luld") and the LULD band feed (/api/ws/luld:
// "Luld" texts). Both send "Ping" texts and WebSocket pings now and then. One port serves
// ws and wss: a connection that opens with a TLS handshake gets TLS 1.2 or 1.3.

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/io_context.hpp>

#include "sim-relay/market_hub.hpp"

namespace tarnwick::sim {

// The certificate chain and key (PEM files) that wss connections are served with.
struct TlsFiles {
    std::string certificate_file;
    std::string private_key_file;
};

// Starts listening; the bound port (useful with port 0) or the error text. Both endpoints
// read the symbol's market from `hub`, which must outlive them.
std::expected<std::uint16_t, std::string> start_ws_endpoint(boost::asio::io_context& io,
                                                            std::uint16_t port, const TlsFiles& tls,
                                                            MarketHub& hub);

// With flood set, the Level II endpoint sends its opening and then depth frames as fast as
// the socket takes them, and nothing else: for measuring a client at full load.
void set_ws_flood(bool flood);
// Stops accepting and closes every session; used at shutdown.
void stop_ws_endpoint();

}  // namespace tarnwick::sim
