// "quic://host:port" texts from the command line or the settings file: every text gives
// an address and server name that match what it says, or one of the known errors.
//
// Name resolution is answered here, never by the network: names below ".fuzz.test"
// resolve (to ::1 when they start with "v6", to nothing usable when they start with
// "none"), every other name is unknown.

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "relay/quic_url.hpp"

namespace {

struct FakeAnswer {
    addrinfo info;
    sockaddr_storage address;
};

bool valid_port_text(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return false;
    }
    return true;
}

std::uint16_t port_of(std::string_view text) {
    if (text.front() == '+') text.remove_prefix(1);
    unsigned value = 0;
    for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
    return static_cast<std::uint16_t>(value);
}

bool starts_with_any(const std::string& message) {
    for (const char* prefix : {"QUIC URL must include port: ", "Invalid port '",
                               "DNS resolution failed for '", "No addresses found for '"})
        if (message.starts_with(prefix)) return true;
    return false;
}

void check(std::string_view url) {
    const auto parsed = tarnwick::parse_quic_url(url);
    if (!url.starts_with("quic://")) {
        if (parsed || parsed.error().message() != "QUIC URL must start with quic://") std::abort();
        return;
    }
    const std::string_view rest = url.substr(7);
    const auto colon = rest.rfind(':');
    if (!parsed) {
        if (!starts_with_any(parsed.error().message())) std::abort();
        if (!parsed.error().causes().empty()) std::abort();
        return;
    }
    // Success needs a port after the last colon, and the address carries it.
    if (colon == std::string_view::npos) std::abort();
    const std::string_view port_text = rest.substr(colon + 1);
    if (!valid_port_text(port_text) || parsed->address.port() != port_of(port_text)) std::abort();
    // A NUL cannot be part of a host name or an address (it once cut the host short).
    if (url.find('\0') != std::string_view::npos) std::abort();

    const std::string_view host = rest.substr(0, colon);
    const auto address = parsed->address.address();
    const std::string standard = address.to_string();
    if (parsed->server_name != host && parsed->server_name != standard) std::abort();
    if (parsed->server_name != host) {
        // An address literal: its standard form reads back as the same address.
        const std::string again = address.is_v6()
                                      ? "quic://[" + standard + "]:" + std::string(port_text)
                                      : "quic://" + standard + ":" + std::string(port_text);
        const auto reparsed = tarnwick::parse_quic_url(again);
        if (!reparsed || reparsed->address != parsed->address || reparsed->server_name != standard)
            std::abort();
    }
}

}  // namespace

// The resolver the parser calls, in place of the system's.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
    (void)hints;
    *result = nullptr;
    const std::string_view name = node != nullptr ? node : "";
    if (!name.ends_with(".fuzz.test")) return EAI_NONAME;
    auto* answer = new FakeAnswer{};
    answer->info.ai_socktype = SOCK_DGRAM;
    answer->info.ai_addr = reinterpret_cast<sockaddr*>(&answer->address);
    const auto port = htons(static_cast<std::uint16_t>(std::atoi(service ? service : "0")));
    if (name.starts_with("none")) {
        answer->info.ai_family = AF_UNIX;
        answer->info.ai_addrlen = sizeof(sockaddr);
        answer->address.ss_family = AF_UNIX;
    } else if (name.starts_with("v6")) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&answer->address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = port;
        v6->sin6_addr = in6addr_loopback;
        answer->info.ai_family = AF_INET6;
        answer->info.ai_addrlen = sizeof(sockaddr_in6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&answer->address);
        v4->sin_family = AF_INET;
        v4->sin_port = port;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        answer->info.ai_family = AF_INET;
        answer->info.ai_addrlen = sizeof(sockaddr_in);
    }
    *result = &answer->info;
    return 0;
}

extern "C" void freeaddrinfo(addrinfo* result) {
    delete reinterpret_cast<FakeAnswer*>(result);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check(text);
    if (!text.starts_with("quic://")) check("quic://" + std::string(text));
    return 0;
}
