#include "relay/quic_url.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include "dns/resolver.hpp"

namespace tarnwick {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr std::string_view kScheme = "quic://";

// A port as the standard unsigned 16-bit integer parser reads it: an optional "+", then
// decimal digits only, at most 65535. The error texts are that parser's.
Result<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty()) return fail("cannot parse integer from empty string");
    std::string_view digits = text;
    // "+443" reads as 443. A lone "+" is reported as a bad digit, not as an empty string.
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty()) return fail("invalid digit found in string");
    }
    std::uint32_t value = 0;
    bool overflow = false;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return fail("invalid digit found in string");
        // Digits are still scanned after an overflow, so "70000x" fails with the digit error
        // rather than the size error. The uint32 value cannot wrap, because accumulation stops at
        // no more than 655359.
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
    // "[::1]:443" gives host "::1" and port "443". Without "]:", the text is not a bracketed
    // literal.
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
    } else {
        // The split is at the last colon, so "example.com:443" reaches the IPv4 parser, yields
        // nothing here, and leaves the name to read_quic_url.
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
        // An address with a zone suffix after "%" is refused inside brackets, and ip_literal
        // refuses it too.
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

// The URL's text alone: the target when it names an address, else the host to look up.
struct HostToResolve {
    std::string host;
    std::uint16_t port = 0;
};
using ReadUrl = std::variant<QuicTarget, HostToResolve>;

Result<ReadUrl> read_quic_url(std::string_view url) {
    if (!url.starts_with(kScheme)) return fail("QUIC URL must start with quic://");
    const std::string_view rest = url.substr(kScheme.size());
    if (auto literal = socket_literal(rest)) {
        // The standard text form: RFC 5952 compression for IPv6, no brackets, no port.
        return QuicTarget{*literal, literal->address().to_string()};
    }
    // Reached for host names and for addresses that the literal form refused. Both need a port
    // after the last colon.
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos)
        return fail(fmt::format("QUIC URL must include port: {}", rest));
    std::string host(rest.substr(0, colon));
    const std::string_view port_text = rest.substr(colon + 1);
    auto port = parse_port(port_text);
    if (!port) return fail(fmt::format("Invalid port '{}': {}", port_text, port.error().message()));
    if (auto ip = ip_literal(host)) return QuicTarget{udp::endpoint(*ip, *port), std::move(host)};
    return HostToResolve{std::move(host), *port};
}

LookupQuery lookup_query(const HostToResolve& name) {
    // The port goes to the resolver as decimal service text for datagram sockets, and each
    // answered address carries its port back.
    return LookupQuery{name.host, std::to_string(name.port), SOCK_DGRAM, 0};
}

// The first address of the answer, whatever its family; the server name is the host as
// written.
Result<QuicTarget> target_from(HostToResolve name, const LookupAnswer& answer) {
    // A nonzero status is the resolver's error code, reported as text together with the host.
    if (answer.status != 0)
        return fail(fmt::format("DNS resolution failed for '{}': {}", name.host,
                                lookup_error_text(answer)));
    if (answer.addresses.empty())
        return fail(fmt::format("No addresses found for '{}'", name.host));
    // Only the first address is used; the other addresses in the answer are not kept.
    const LookupAddress& first = answer.addresses.front();
    return QuicTarget{udp::endpoint(first.address, first.port), std::move(name.host)};
}

}  // namespace

Result<QuicTarget> parse_quic_url(std::string_view url) {
    auto read = read_quic_url(url);
    if (!read) return fail(std::move(read.error()));
    if (auto* target = std::get_if<QuicTarget>(&*read)) return std::move(*target);
    auto& name = std::get<HostToResolve>(*read);
    // Blocks the calling thread until the lookup answers.
    const LookupAnswer answer = lookup_blocking(lookup_query(name));
    return target_from(std::move(name), answer);
}

asio::awaitable<Result<QuicTarget>> parse_quic_url_async(std::string url) {
    auto read = read_quic_url(url);
    if (!read) co_return fail(std::move(read.error()));
    if (auto* target = std::get_if<QuicTarget>(&*read)) co_return std::move(*target);
    auto& name = std::get<HostToResolve>(*read);
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    PendingLookup lookup(executor, lookup_query(name));
    std::optional<LookupAnswer> answer = co_await lookup.answer();
    // Nothing cancels this lookup, so an answer always comes.
    co_return target_from(std::move(name), answer.value_or(LookupAnswer{EAI_AGAIN, 0, {}}));
}

asio::awaitable<std::optional<Result<QuicTarget>>> parse_quic_url_unless_shutdown(
    std::string url, ShutdownReceiver& shutdown) {
    auto read = read_quic_url(url);
    if (!read) co_return fail(std::move(read.error()));
    if (auto* target = std::get_if<QuicTarget>(&*read)) co_return std::move(*target);
    auto& name = std::get<HostToResolve>(*read);
    LookupQuery query = lookup_query(name);
    std::optional<LookupAnswer> answer =
        co_await lookup_unless_shutdown(std::move(query), shutdown);
    // An empty optional means the lookup gave no answer because the shutdown signal came first.
    // URL errors and lookup failures still come back inside the optional as a failed Result.
    if (!answer) co_return std::nullopt;
    co_return target_from(std::move(name), *answer);
}

}  // namespace tarnwick
