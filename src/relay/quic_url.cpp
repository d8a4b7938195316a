#include "relay/quic_url.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include <netdb.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

namespace tarnwick {

namespace {

using boost::asio::ip::udp;

constexpr std::string_view kScheme = "quic://";

// A port as the standard unsigned 16-bit integer parser reads it: an optional "+", then
// decimal digits only, at most 65535. The error texts are that parser's.
Result<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty()) return fail("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty()) return fail("invalid digit found in string");
    }
    std::uint32_t value = 0;
    bool overflow = false;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return fail("invalid digit found in string");
        if (!overflow) {
            value = value * 10 + static_cast<std::uint32_t>(ch - '0');
            if (value > 65535) overflow = true;
        }
    }
    if (overflow) return fail("number too large to fit in target type");
    return static_cast<std::uint16_t>(value);
}

// A socket address literal: "a.b.c.d:port" or "[v6]:port", the port digits only.
std::optional<udp::endpoint> socket_literal(std::string_view rest) {
    std::string_view host;
    std::string_view port;
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
    } else {
        auto colon = rest.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (port.empty() || port.front() == '+') return std::nullopt;
    // The address parsers read C strings: a NUL would cut the host short.
    if (host.find('\0') != std::string_view::npos) return std::nullopt;
    auto number = parse_port(port);
    if (!number) return std::nullopt;
    boost::system::error_code ec;
    if (rest.front() == '[') {
        if (host.find('%') != std::string_view::npos) return std::nullopt;
        auto v6 = boost::asio::ip::make_address_v6(std::string(host), ec);
        if (ec) return std::nullopt;
        return udp::endpoint(v6, *number);
    }
    auto v4 = boost::asio::ip::make_address_v4(std::string(host), ec);
    if (ec) return std::nullopt;
    return udp::endpoint(v4, *number);
}

std::optional<boost::asio::ip::address> ip_literal(const std::string& host) {
    if (host.find('\0') != std::string::npos) return std::nullopt;
    boost::system::error_code ec;
    auto v4 = boost::asio::ip::make_address_v4(host, ec);
    if (!ec) return boost::asio::ip::address(v4);
    if (host.find('%') != std::string::npos) return std::nullopt;
    auto v6 = boost::asio::ip::make_address_v6(host, ec);
    if (!ec) return boost::asio::ip::address(v6);
    return std::nullopt;
}

Result<udp::endpoint> resolve(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* answer = nullptr;
    const std::string service = std::to_string(port);
    // getaddrinfo would look up only the text before a NUL, while the certificate check
    // would see the whole name: such a name names no host.
    if (host.find('\0') != std::string::npos)
        return fail(
            fmt::format("DNS resolution failed for '{}': {}", host, ::gai_strerror(EAI_NONAME)));
    int rv = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &answer);
    if (rv != 0) {
        const char* text = rv == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rv);
        return fail(fmt::format("DNS resolution failed for '{}': {}", host, text));
    }
    std::optional<udp::endpoint> first;
    for (addrinfo* ai = answer; ai != nullptr && !first; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
            udp::endpoint ep;
            std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
            ep.resize(ai->ai_addrlen);
            first = ep;
        }
    }
    ::freeaddrinfo(answer);
    if (!first) return fail(fmt::format("No addresses found for '{}'", host));
    return *first;
}

}  // namespace

Result<QuicTarget> parse_quic_url(std::string_view url) {
    if (!url.starts_with(kScheme)) return fail("QUIC URL must start with quic://");
    const std::string_view rest = url.substr(kScheme.size());
    if (auto literal = socket_literal(rest)) {
        // The standard text form: RFC 5952 compression for IPv6, no brackets, no port.
        return QuicTarget{*literal, literal->address().to_string()};
    }
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos)
        return fail(fmt::format("QUIC URL must include port: {}", rest));
    const std::string host(rest.substr(0, colon));
    const std::string_view port_text = rest.substr(colon + 1);
    auto port = parse_port(port_text);
    if (!port) return fail(fmt::format("Invalid port '{}': {}", port_text, port.error().message()));
    if (auto ip = ip_literal(host)) return QuicTarget{udp::endpoint(*ip, *port), host};
    auto address = resolve(host, *port);
    if (!address) return fail(std::move(address.error()));
    return QuicTarget{*address, host};
}

}  // namespace tarnwick
