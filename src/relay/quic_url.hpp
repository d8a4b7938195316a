#pragma once

// "quic://host:port" URLs of the relay's and the tunnel's QUIC endpoints.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/error.hpp"
#include "core/shutdown.hpp"

namespace tarnwick {

struct QuicTarget {
    boost::asio::ip::udp::endpoint address;
    // What the certificate is checked against; sent as SNI only when it is a DNS name.
    std::string server_name;
};

// Parses the URL and resolves its host. Errors carry the exact messages callers log.
//
// A host name is looked up on a thread of its own (dns/resolver.hpp), so the task that
// awaits it holds no worker; an address is used at once.
boost::asio::awaitable<Result<QuicTarget>> parse_quic_url_async(std::string url);
// The same, racing the shutdown signal: none when it reads true, or has lost its sender,
// before the answer came.
boost::asio::awaitable<std::optional<Result<QuicTarget>>> parse_quic_url_unless_shutdown(
    std::string url, ShutdownReceiver& shutdown);

// The same, blocking the calling thread during the lookup: never on a worker.
[[nodiscard]] Result<QuicTarget> parse_quic_url(std::string_view url);

}  // namespace tarnwick
