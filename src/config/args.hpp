#pragma once

// The parsed command line. A value present in the settings file has already replaced
// the command-line value by the time anything but start-up reads it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "config/protocol_words.hpp"

namespace tarnwick {

namespace args_detail {

// The texts joined at compile time, with one terminating NUL.
template <std::size_t... N>
consteval auto join(const char (&... parts)[N]) {
    std::array<char, (N + ...) - sizeof...(N) + 1> out{};
    std::size_t at = 0;
    ((std::copy_n(parts, N - 1, out.begin() + at), at += N - 1), ...);
    return out;
}

}  // namespace args_detail

inline constexpr const char* PROGRAM_VERSION = "0.9.147 (9b197cce)";
// One relay host serves every relay URL default.
inline constexpr char DEFAULT_RELAY_HOST[] = "relay.pelorin.example";
inline constexpr auto kDefaultRemoteUrl =
    args_detail::join("wss://", DEFAULT_RELAY_HOST, "/api/ws/l2");
inline constexpr auto kDefaultQuicUrl = args_detail::join("quic://", DEFAULT_RELAY_HOST, ":4433");
inline constexpr const char* DEFAULT_REMOTE_URL = kDefaultRemoteUrl.data();
inline constexpr const char* DEFAULT_QUIC_URL = kDefaultQuicUrl.data();
inline constexpr const char* DEFAULT_IBKR_HOST = "127.0.0.1";
inline constexpr std::uint16_t DEFAULT_IBKR_PORT = 4001;

// One member per argument of the command line, in the order of its table
// (config/cli_args.cpp), which derives each argument's id, long name, value name and
// conversion from the member. A member's initial value here is the option's default: the
// help shows it and the parser converts it as if it had been typed.
struct Args {
    std::optional<std::string> symbol;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::int32_t client_id = 1100;
    std::int32_t ibkr_rows = 10;
    std::size_t depth = 10;
    bool luld_enabled = false;
    bool chart = false;
    std::string remote = DEFAULT_REMOTE_URL;
    std::optional<std::string> api_key;
    bool direct = false;
    std::string quic_url = DEFAULT_QUIC_URL;
    std::string protocol = std::string(protocol_word::kQuic);
    std::string tunnel_quic_url = DEFAULT_QUIC_URL;
    std::optional<std::string> tunnel_ibkr_host;
    std::string log_level = "info";
    std::string log_file = "/tmp/tarnwick-tui.log";
};

}  // namespace tarnwick
