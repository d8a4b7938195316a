#pragma once

// The parsed command line. A value present in the settings file has already replaced
// the command-line value by the time anything but start-up reads it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "config/protocol_words.hpp"

namespace tarnwick {

inline constexpr const char* PROGRAM_VERSION = "0.9.147 (9b197cce)";
inline constexpr const char* DEFAULT_RELAY_HOST = "relay.pelorin.example";
inline constexpr const char* DEFAULT_REMOTE_URL = "wss://relay.pelorin.example/api/ws/l2";
inline constexpr const char* DEFAULT_QUIC_URL = "quic://relay.pelorin.example:4433";
inline constexpr const char* DEFAULT_IBKR_HOST = "127.0.0.1";
inline constexpr std::uint16_t DEFAULT_IBKR_PORT = 4001;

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
