#include "config/cli_args.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "core/cli.hpp"
#include "core/record_fields.hpp"

namespace tarnwick {

namespace {

using cli::ArgKind;
using cli::Converted;

// One argument of the command line: an Args member, its kind and its help. The id is the
// member's name; everything else the parser needs follows from it and the member's type.
template <class T>
struct ArgField : fields::Field<Args, T> {
    ArgKind kind;
    std::string_view help;
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// An optional member is absent unless given; every other one always has a value.
template <class T>
constexpr ArgField<T> arg(std::string_view name, ArgKind kind, T Args::*member,
                          std::string_view help) {
    return {{name, !kIsOptional<T>, member}, kind, help};
}

}  // namespace

}  // namespace tarnwick

namespace tarnwick::fields {

// The id of each argument is the name of the Args member it fills, spelt once.
#define TARNWICK_ARG(name, kind, help) arg(#name, ArgKind::kind, &Args::name, help)

// In the order of Args, which is also the help's order.
template <>
struct Layout<Args> {
    static constexpr auto fields = std::tuple{
        TARNWICK_ARG(symbol, Positional,
                     "Stock symbol (e.g. ABAT). Optional for GUI \u2014 prompts if omitted"),
        TARNWICK_ARG(host, Option, "IBKR host (only needed for direct/quic-tunnel modes)"),
        TARNWICK_ARG(port, Option, "IBKR port (only needed for direct/quic-tunnel modes)"),
        TARNWICK_ARG(client_id, Option, "IBKR client ID"),
        TARNWICK_ARG(ibkr_rows, Option, "Number of depth rows to request from IBKR"),
        TARNWICK_ARG(depth, Option, "Initial display depth (runtime-adjustable with +/- keys)"),
        TARNWICK_ARG(luld_enabled, Flag, "Enable LULD price band display on startup"),
        TARNWICK_ARG(chart, Flag, "Enable price chart on startup"),
        TARNWICK_ARG(remote, Option, "Remote WebSocket URL for L2 relay"),
        TARNWICK_ARG(api_key, Option,
                     "API key for pelorin-api WebSocket endpoints (LULD and remote L2) Can also "
                     "embed in the URL as ?api_key=<key>"),
        TARNWICK_ARG(direct, Flag,
                     "Connect directly to IBKR TWS/Gateway instead of via the pelorin-api relay. "
                     "Use this when the relay is unavailable"),
        TARNWICK_ARG(quic_url, Option, "QUIC URL for L2 relay (quic://host:port)"),
        TARNWICK_ARG(protocol, Option,
                     "Transport protocol: \"ws\" (WebSocket), \"quic\", \"quic-tunnel\", or "
                     "\"direct\" (IBKR)"),
        TARNWICK_ARG(tunnel_quic_url, Option,
                     "QUIC URL for tunnel transport (quic://host:port) \u2014 used only with "
                     "--protocol quic-tunnel"),
        TARNWICK_ARG(tunnel_ibkr_host, Option,
                     "Backend IBKR host for tunnel (e.g. ib-gateway.example:4001) \u2014 required "
                     "for --protocol quic-tunnel"),
        TARNWICK_ARG(log_level, Option, "Log level (trace, debug, info, warn, error)"),
        TARNWICK_ARG(log_file, Option, "Log file path"),
    };
};

#undef TARNWICK_ARG

}  // namespace tarnwick::fields

namespace tarnwick {

namespace {

// The member's type, and the type of its value (without the optional).
template <class Field>
using MemberOf = std::remove_cvref_t<decltype(std::declval<Args&>().*std::declval<Field>().member)>;
template <class T>
struct Unwrapped {
    using type = T;
};
template <class T>
struct Unwrapped<std::optional<T>> {
    using type = T;
};
template <class Field>
using ValueOf = typename Unwrapped<MemberOf<Field>>::type;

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

// The conversion is chosen by the type it stores, so reading a value back with its
// member's type always matches.
template <class T>
Converted convert(std::string_view text) {
    if constexpr (std::is_same_v<T, bool>) {
        return to_flag(text);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return to_text(text);
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        return to_port(text);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return to_i32(text);
    } else {
        static_assert(std::is_same_v<T, std::size_t>, "no conversion for this type");
        return to_size(text);
    }
}

template <class Field>
constexpr bool kind_fits_type(const Field& field) {
    using T = ValueOf<Field>;
    switch (field.kind) {
        case ArgKind::Flag:
            return std::is_same_v<MemberOf<Field>, bool>;
        case ArgKind::Positional:
            return std::is_same_v<MemberOf<Field>, std::optional<std::string>>;
        case ArgKind::Option:
            return !std::is_same_v<T, bool>;
    }
    return false;
}

static_assert(fields::check::follows_declaration_order<Args>(),
              "the argument table lists every member of Args, in declaration order");
static_assert(fields::check::names_unique<Args>(), "two arguments share an id");
static_assert(fields::all_fields<Args>([](const auto& field) { return kind_fits_type(field); }),
              "a flag fills a boolean, the positional an optional text, an option anything else");

// The long option is the id with hyphens, the value name the id in capitals.
std::string long_name(std::string_view id) {
    std::string out(id);
    for (char& c : out)
        if (c == '_') c = '-';
    return out;
}

std::string value_name(std::string_view id) {
    std::string out(id);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// A member's initial value in Args is its default, as the text the parser converts as if
// typed; an optional member has none.
template <class T>
std::optional<std::string> default_text(const T& value) {
    if constexpr (kIsOptional<T>) {
        return std::nullopt;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return value;
    } else {
        return fmt::format("{}", value);
    }
}

template <class Field>
cli::ArgSpec spec_of(const Field& field, const Args& defaults) {
    const std::string id(field.name);
    return {id,
            field.kind,
            field.kind == ArgKind::Positional ? "" : long_name(id),
            field.kind == ArgKind::Flag ? "" : value_name(id),
            &convert<ValueOf<Field>>,
            default_text(defaults.*field.member),
            std::string(field.help)};
}

// Built once: the defaults live as long as the process.
const cli::Command& command() {
    static const cli::Command cmd = [] {
        cli::Command c{"tarnwick", PROGRAM_VERSION, "Level II market depth viewer", {}};
        const Args defaults;
        fields::for_each_field<Args>(
            [&](const auto& field) { c.args.push_back(spec_of(field, defaults)); });
        return c;
    }();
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

// Every id in field order, each read with its member's type; the first failure stops.
std::expected<Args, std::string> from_matches(const cli::Matches& m) {
    Args args;
    std::string error;
    const bool ok = fields::all_fields<Args>([&](const auto& field) {
        auto& out = args.*field.member;
        if constexpr (kIsOptional<std::remove_cvref_t<decltype(out)>>) {
            return read_optional(m, field.name, out, error);
        } else {
            return read_required(m, field.name, out, error);
        }
    });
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
