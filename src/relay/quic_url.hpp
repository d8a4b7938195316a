#pragma once

// "quic://host:port" URLs of the relay's and the tunnel's QUIC endpoints.

#include <string>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

#include "core/error.hpp"

namespace tarnwick {

struct QuicTarget {
    boost::asio::ip::udp::endpoint address;
    // What the certificate is checked against; sent as SNI only when it is a DNS name.
    std::string server_name;
};

// Parses the URL and resolves its host (blocking, on the calling thread, when the host
// is a name). Errors carry the exact messages callers log.
[[nodiscard]] Result<QuicTarget> parse_quic_url(std::string_view url);

}  // namespace tarnwick
