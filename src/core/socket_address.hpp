#pragma once

// Socket addresses as the log lines show them: 127.0.0.1:4001, [::1]:4433.

#include <string>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

namespace tarnwick {

template <class Endpoint>
[[nodiscard]] std::string socket_address_text(const Endpoint& endpoint) {
    const boost::asio::ip::address address = endpoint.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace tarnwick
