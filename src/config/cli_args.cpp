#include "config/cli_args.hpp"

#include <cstdint>
#include <limits>

#include "core/cli.hpp"

namespace tarnwick {

namespace {

using cli::ArgKind;
using cli::Converted;

Converted to_text(std::string_view text) {
    return std::any(std::string(text));
}

Converted to_flag(std::string_view text) {
    if (text == "true") return std::any(true);
    if (text == "false") return std::any(false);
    return std::unexpected(std::string("value was not a boolean"));
}

Converted to_port(std::string_view text) {
    auto value = cli::parse_in_range(text, 0, std::numeric_limits<std::uint16_t>::max());
    if (!value) return std::unexpected(value.error());
    return std::any(static_cast<std::uint16_t>(*value));
}

Converted to_i32(std::string_view text) {
    auto value = cli::parse_in_range(text, std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max());
    if (!value) return std::unexpected(value.error());
    return std::any(static_cast<std::int32_t>(*value));
}

Converted to_size(std::string_view text) {
    auto value = cli::parse_unsigned(text);
    if (!value) return std::unexpected(value.error());
    return std::any(static_cast<std::size_t>(*value));
}

cli::ArgSpec option(std::string id, std::string long_name, std::string value_name,
                    cli::Conversion convert, std::optional<std::string> default_text,
                    std::string help) {
    return {std::move(id),         ArgKind::Option,    std::move(long_name),
            std::move(value_name), std::move(convert), std::move(default_text),
            std::move(help)};
}

cli::ArgSpec flag(std::string id, std::string long_name, std::string help) {
    return {std::move(id), ArgKind::Flag, std::move(long_name), "",
            to_flag,       "false",       std::move(help)};
}

// Built once: the defaults live as long as the process.
const cli::Command& command() {
    static const cli::Command cmd{
        "tarnwick",
        PROGRAM_VERSION,
        "Level II market depth viewer",
        {
            {"symbol", ArgKind::Positional, "", "SYMBOL", to_text, std::nullopt,
             "Stock symbol (e.g. ABAT). Optional for GUI \u2014 prompts if omitted"},
            option("host", "host", "HOST", to_text, std::nullopt,
                   "IBKR host (only needed for direct/quic-tunnel modes)"),
            option("port", "port", "PORT", to_port, std::nullopt,
                   "IBKR port (only needed for direct/quic-tunnel modes)"),
            option("client_id", "client-id", "CLIENT_ID", to_i32, "1100", "IBKR client ID"),
            option("ibkr_rows", "ibkr-rows", "IBKR_ROWS", to_i32, "10",
                   "Number of depth rows to request from IBKR"),
            option("depth", "depth", "DEPTH", to_size, "10",
                   "Initial display depth (runtime-adjustable with +/- keys)"),
            flag("luld_enabled", "luld-enabled", "Enable LULD price band display on startup"),
            flag("chart", "chart", "Enable price chart on startup"),
            option("remote", "remote", "REMOTE", to_text, DEFAULT_REMOTE_URL,
                   "Remote WebSocket URL for L2 relay"),
            option("api_key", "api-key", "API_KEY", to_text, std::nullopt,
                   "API key for pelorin-api WebSocket endpoints (LULD and remote L2) Can also "
                   "embed in the URL as ?api_key=<key>"),
            flag("direct", "direct",
                 "Connect directly to IBKR TWS/Gateway instead of via the pelorin-api relay. Use "
                 "this when the relay is unavailable"),
            option("quic_url", "quic-url", "QUIC_URL", to_text, DEFAULT_QUIC_URL,
                   "QUIC URL for L2 relay (quic://host:port)"),
            option("protocol", "protocol", "PROTOCOL", to_text, "quic",
                   "Transport protocol: \"ws\" (WebSocket), \"quic\", \"quic-tunnel\", or "
                   "\"direct\" (IBKR)"),
            option("tunnel_quic_url", "tunnel-quic-url", "TUNNEL_QUIC_URL", to_text,
                   DEFAULT_QUIC_URL,
                   "QUIC URL for tunnel transport (quic://host:port) \u2014 used only with "
                   "--protocol quic-tunnel"),
            option("tunnel_ibkr_host", "tunnel-ibkr-host", "TUNNEL_IBKR_HOST", to_text,
                   std::nullopt,
                   "Backend IBKR host for tunnel (e.g. ib-gateway.example:4001) \u2014 required "
                   "for --protocol quic-tunnel"),
            option("log_level", "log-level", "LOG_LEVEL", to_text, "info",
                   "Log level (trace, debug, info, warn, error)"),
            option("log_file", "log-file", "LOG_FILE", to_text, "/tmp/tarnwick-tui.log",
                   "Log file path"),
        }};
    return cmd;
}

template <class T>
bool read_optional(const cli::Matches& m, std::string_view id, std::optional<T>& out,
                   std::string& error) {
    auto value = m.get<T>(id);
    if (!value) {
        error = value.error();
        return false;
    }
    out = std::move(*value);
    return true;
}

template <class T>
bool read_required(const cli::Matches& m, std::string_view id, T& out, std::string& error) {
    auto value = m.required<T>(id);
    if (!value) {
        error = value.error();
        return false;
    }
    out = std::move(*value);
    return true;
}

std::expected<Args, std::string> from_matches(const cli::Matches& m) {
    Args args;
    std::string error;
    bool ok = read_optional(m, "symbol", args.symbol, error) &&
              read_optional(m, "host", args.host, error) &&
              read_optional(m, "port", args.port, error) &&
              read_required(m, "client_id", args.client_id, error) &&
              read_required(m, "ibkr_rows", args.ibkr_rows, error) &&
              read_required(m, "depth", args.depth, error) &&
              read_required(m, "luld_enabled", args.luld_enabled, error) &&
              read_required(m, "chart", args.chart, error) &&
              read_required(m, "remote", args.remote, error) &&
              read_optional(m, "api_key", args.api_key, error) &&
              read_required(m, "direct", args.direct, error) &&
              read_required(m, "quic_url", args.quic_url, error) &&
              read_required(m, "protocol", args.protocol, error) &&
              read_required(m, "tunnel_quic_url", args.tunnel_quic_url, error) &&
              read_optional(m, "tunnel_ibkr_host", args.tunnel_ibkr_host, error) &&
              read_required(m, "log_level", args.log_level, error) &&
              read_required(m, "log_file", args.log_file, error);
    if (!ok) return std::unexpected(std::move(error));
    return args;
}

}  // namespace

std::variant<Args, ParseExit> parse_args(int argc, const char* const* argv) {
    std::span<const char* const> words(argv, argc > 0 ? static_cast<std::size_t>(argc) : 0);
    auto parsed = cli::parse(command(), words);
    if (auto* exit = std::get_if<cli::Exit>(&parsed)) return ParseExit{exit->status, exit->text};
    auto args = from_matches(std::get<cli::Matches>(parsed));
    if (!args) {
        auto exit = cli::usage_error(command(), cli::program_name(command(), words), args.error());
        return ParseExit{exit.status, exit.text};
    }
    return std::move(*args);
}

}  // namespace tarnwick
