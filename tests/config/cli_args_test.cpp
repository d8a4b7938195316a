/*
 * Checks `parse_args` against whole command lines: the defaults, accepted and refused forms, tips,
 * the version line and the help text. Every test goes through `run`, which puts a program path in
 * front of the words and returns either the parsed `Args` or a `ParseExit` holding an exit status
 * and the text to print. The table-driven tests label each failure with the words in brackets, so
 * empty or blank words stay visible in the message.
 */
#include "config/cli_args.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

namespace tarnwick {
namespace {

// Takes the words by value, so inserting the program path leaves the caller's list untouched; the
// count passed includes that path, so two test words give an argc of 3.
std::variant<Args, ParseExit> run(std::vector<const char*> words) {
    // The first word is taken as the program's path, as argv[0] would be, so the test words begin
    // at index 1.
    words.insert(words.begin(), "/opt/tarnwick/bin/tarnwick-tui");
    return parse_args(static_cast<int>(words.size()), words.data());
}

TEST(ParseArgs, NoArgumentsGiveEveryDefault) {
    auto r = run({});
    // Asserting first keeps the `std::get` below from throwing `bad_variant_access` when parsing
    // stops with an exit.
    ASSERT_TRUE(std::holds_alternative<Args>(r));
    const auto& a = std::get<Args>(r);
    EXPECT_FALSE(a.symbol);
    EXPECT_FALSE(a.host);
    EXPECT_FALSE(a.port);
    EXPECT_EQ(a.client_id, 1100);
    EXPECT_EQ(a.ibkr_rows, 10);
    EXPECT_EQ(a.depth, 10u);
    EXPECT_FALSE(a.luld_enabled);
    EXPECT_FALSE(a.chart);
    EXPECT_EQ(a.remote, "wss://relay.pelorin.example/api/ws/l2");
    EXPECT_FALSE(a.api_key);
    EXPECT_FALSE(a.direct);
    EXPECT_EQ(a.quic_url, "quic://relay.pelorin.example:4433");
    EXPECT_EQ(a.protocol, "quic");
    EXPECT_EQ(a.tunnel_quic_url, "quic://relay.pelorin.example:4433");
    EXPECT_FALSE(a.tunnel_ibkr_host);
    EXPECT_EQ(a.log_level, "info");
    EXPECT_EQ(a.log_file, "/tmp/tarnwick-tui.log");
}

// One accepted command line and a predicate that the parsed `Args` must satisfy.
struct Accepted {
    std::vector<const char*> words;
    std::function<bool(const Args&)> check;
};

// Values are kept as given: the symbol is not trimmed or recased, "+010" reads as 10, and "=-1"
// carries a negative number. After "--" every word is a symbol, so "--depth" there leaves the
// depth at its default of 10. The largest 64-bit value is accepted for the depth.
TEST(ParseArgs, AcceptedForms) {
    const std::vector<Accepted> cases = {
        {{"abat"}, [](const Args& a) { return a.symbol == "abat"; }},
        {{" aBat "}, [](const Args& a) { return a.symbol == " aBat "; }},
        {{""}, [](const Args& a) { return a.symbol == ""; }},
        {{"--port", "0"}, [](const Args& a) { return a.port == 0; }},
        {{"--port=65535"}, [](const Args& a) { return a.port == 65535; }},
        {{"--port", "+010"}, [](const Args& a) { return a.port == 10; }},
        {{"--client-id=-1"}, [](const Args& a) { return a.client_id == -1; }},
        {{"--client-id=-2147483648"}, [](const Args& a) { return a.client_id == INT32_MIN; }},
        {{"--ibkr-rows", "0"}, [](const Args& a) { return a.ibkr_rows == 0; }},
        {{"--ibkr-rows=-5"}, [](const Args& a) { return a.ibkr_rows == -5; }},
        {{"--depth", "0"}, [](const Args& a) { return a.depth == 0; }},
        {{"--depth", "+7"}, [](const Args& a) { return a.depth == 7; }},
        {{"--depth=18446744073709551615"}, [](const Args& a) { return a.depth == SIZE_MAX; }},
        {{"--protocol", ""}, [](const Args& a) { return a.protocol.empty(); }},
        {{"--protocol="}, [](const Args& a) { return a.protocol.empty(); }},
        {{"--protocol=a=b"}, [](const Args& a) { return a.protocol == "a=b"; }},
        {{"--api-key=-secret"}, [](const Args& a) { return a.api_key == "-secret"; }},
        {{"--host", "h\xE2\x80\x94x"}, [](const Args& a) { return a.host == "h\xE2\x80\x94x"; }},
        {{"--chart", "--luld-enabled", "--direct"},
         [](const Args& a) { return a.chart && a.luld_enabled && a.direct; }},
        {{"--log-level", "DEBUG", "spy", "--log-file", "x.log"},
         [](const Args& a) {
             // Options and the symbol may be interleaved, and the log level keeps its capitals.
             return a.symbol == "spy" && a.log_level == "DEBUG" && a.log_file == "x.log";
         }},
        {{"--", "--depth"}, [](const Args& a) { return a.symbol == "--depth" && a.depth == 10; }},
        {{"--", "-1"}, [](const Args& a) { return a.symbol == "-1"; }},
        {{"--tunnel-ibkr-host", "gw", "--tunnel-quic-url", "quic://t:1", "--quic-url", "quic://q:2",
          "--remote", "ws://r"},
         [](const Args& a) {
             return a.tunnel_ibkr_host == "gw" && a.tunnel_quic_url == "quic://t:1" &&
                    a.quic_url == "quic://q:2" && a.remote == "ws://r";
         }},
    };
    for (const auto& c : cases) {
        auto r = run(c.words);
        std::string label;
        // Brackets make an empty word show as "[]" and keep the spaces of " aBat " visible.
        for (const char* w : c.words) label.append("[").append(w).append("]");
        // Google Test evaluates the streamed message only when the assertion fails, so
        // `std::get<ParseExit>` runs only when the variant really holds an exit.
        ASSERT_TRUE(std::holds_alternative<Args>(r)) << label << "\n"
                                                     << std::get<ParseExit>(r).output;
        EXPECT_TRUE(c.check(std::get<Args>(r))) << label;
    }
}

// One refused command line and the exact first line its error output must start with.
struct Refused {
    std::vector<const char*> words;
    std::string first_line;
};

// A value that looks like a flag is not taken after a space: "--client-id -1" lacks its value
// while "--client-id=-1" is accepted, and "--" after "--host" is not a value either. Prefixes such
// as "--por" and case variants such as "--Port" are not matched, a flag given twice is refused,
// and invalid UTF-8 in any word refuses the whole line.
TEST(ParseArgs, UsageErrorsExitWithTwo) {
    const std::vector<Refused> cases = {
        {{"--port", "65536"},
         "error: invalid value '65536' for '--port <PORT>': 65536 is not in 0..=65535"},
        {{"--port=-1"}, "error: invalid value '-1' for '--port <PORT>': -1 is not in 0..=65535"},
        {{"--port", "4001.0"},
         "error: invalid value '4001.0' for '--port <PORT>': invalid digit found in string"},
        {{"--port="},
         "error: invalid value '' for '--port <PORT>': cannot parse integer from empty string"},
        {{"--client-id", "-1"},
         "error: a value is required for '--client-id <CLIENT_ID>' but none was supplied"},
        {{"--client-id=2147483648"},
         "error: invalid value '2147483648' for '--client-id <CLIENT_ID>': 2147483648 is not in "
         "-2147483648..=2147483647"},
        {{"--ibkr-rows", "ten"},
         "error: invalid value 'ten' for '--ibkr-rows <IBKR_ROWS>': invalid digit found in string"},
        {{"--depth=-0"},
         "error: invalid value '-0' for '--depth <DEPTH>': invalid digit found in string"},
        {{"--depth", "18446744073709551616"},
         "error: invalid value '18446744073709551616' for '--depth <DEPTH>': number too large to "
         "fit in target type"},
        {{"--depth", "1", "--depth", "2"},
         "error: the argument '--depth <DEPTH>' cannot be used multiple times"},
        {{"--chart", "--chart"}, "error: the argument '--chart' cannot be used multiple times"},
        {{"--chart=true"},
         "error: unexpected value 'true' for '--chart' found; no more were expected"},
        {{"--direct="}, "error: unexpected value '' for '--direct' found; no more were expected"},
        {{"a", "b"}, "error: unexpected argument 'b' found"},
        {{"--", "a", "b"}, "error: unexpected argument 'b' found"},
        {{"--symbol", "a"}, "error: unexpected argument '--symbol' found"},
        {{"--Port", "1"}, "error: unexpected argument '--Port' found"},
        {{"--por", "1"}, "error: unexpected argument '--por' found"},
        {{"-p", "1"}, "error: unexpected argument '-p' found"},
        {{"--host"}, "error: a value is required for '--host <HOST>' but none was supplied"},
        {{"--host", "--"}, "error: a value is required for '--host <HOST>' but none was supplied"},
        {{"ab\xFF"}, "error: invalid UTF-8 was detected in one or more arguments"},
        {{"--host", "\xC3"}, "error: invalid UTF-8 was detected in one or more arguments"},
        {{"--help=1"}, "error: unexpected value '1' for '--help' found; no more were expected"},
    };
    for (const auto& c : cases) {
        auto r = run(c.words);
        std::string label;
        for (const char* w : c.words) label.append("[").append(w).append("]");
        ASSERT_TRUE(std::holds_alternative<ParseExit>(r)) << label;
        const auto& exit = std::get<ParseExit>(r);
        EXPECT_EQ(exit.status, 2) << label;
        // The first line ends at the first newline; when the output has none, `find` returns npos
        // and `substr` takes the whole text.
        EXPECT_EQ(exit.output.substr(0, exit.output.find('\n')), c.first_line) << label;
        // Every usage error must also show the usage line somewhere after the message.
        EXPECT_NE(exit.output.find("Usage: tarnwick-tui [OPTIONS] [SYMBOL]"), std::string::npos)
            << label;
    }
}

// Each fragment must appear in the output. The last two cases have no tip, so the error line is
// followed directly by a blank line and "Usage:".
TEST(ParseArgs, TipsNameTheFix) {
    const std::vector<std::pair<std::vector<const char*>, std::string>> cases = {
        {{"--client-id", "-1"}, "\n\n  tip: to pass '-1' as a value, use '--client-id=-1'\n"},
        {{"--Port", "1"}, "\n\n  tip: a similar argument exists: '--port'\n"},
        {{"--log-lvl=debug"}, "\n\n  tip: a similar argument exists: '--log-level'\n"},
        {{"--xyzzy"}, "unexpected argument '--xyzzy' found\n\nUsage:"},
        {{"--=x"}, "unexpected argument '--=x' found\n\nUsage:"},
    };
    for (const auto& [words, tip] : cases) {
        auto r = run(words);
        ASSERT_TRUE(std::holds_alternative<ParseExit>(r)) << words[0];
        EXPECT_NE(std::get<ParseExit>(r).output.find(tip), std::string::npos)
            << std::get<ParseExit>(r).output;
    }
}

TEST(ParseArgs, VersionLine) {
    for (const char* flag : {"-V", "--version"}) {
        // The version flag wins even when an unknown option follows it, and the exit status is
        // still 0.
        auto r = run({flag, "--bogus"});
        ASSERT_TRUE(std::holds_alternative<ParseExit>(r));
        EXPECT_EQ(std::get<ParseExit>(r).status, 0);
        EXPECT_EQ(std::get<ParseExit>(r).output, "tarnwick 0.9.147 (9b197cce)\n");
    }
}

TEST(ParseArgs, HelpListsEveryArgumentWithItsText) {
    // The short and long forms must give the same text, byte for byte.
    auto short_help = run({"-h"});
    auto long_help = run({"--help"});
    ASSERT_TRUE(std::holds_alternative<ParseExit>(short_help));
    const auto& help = std::get<ParseExit>(short_help);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.output, std::get<ParseExit>(long_help).output);

    // Each row: the option as shown, then its help text and default.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"[SYMBOL]", "Stock symbol (e.g. ABAT). Optional for GUI \u2014 prompts if omitted"},
        {"--host <HOST>", "IBKR host (only needed for direct/quic-tunnel modes)"},
        {"--port <PORT>", "IBKR port (only needed for direct/quic-tunnel modes)"},
        {"--client-id <CLIENT_ID>", "IBKR client ID [default: 1100]"},
        {"--ibkr-rows <IBKR_ROWS>", "Number of depth rows to request from IBKR [default: 10]"},
        {"--depth <DEPTH>",
         "Initial display depth (runtime-adjustable with +/- keys) [default: 10]"},
        {"--luld-enabled", "Enable LULD price band display on startup"},
        {"--chart", "Enable price chart on startup"},
        {"--remote <REMOTE>",
         "Remote WebSocket URL for L2 relay [default: wss://relay.pelorin.example/api/ws/l2]"},
        {"--api-key <API_KEY>",
         "API key for pelorin-api WebSocket endpoints (LULD and remote L2) Can also embed in the "
         "URL as ?api_key=<key>"},
        {"--direct",
         "Connect directly to IBKR TWS/Gateway instead of via the pelorin-api relay. Use this "
         "when the relay is unavailable"},
        {"--quic-url <QUIC_URL>",
         "QUIC URL for L2 relay (quic://host:port) [default: quic://relay.pelorin.example:4433]"},
        {"--protocol <PROTOCOL>",
         "Transport protocol: \"ws\" (WebSocket), \"quic\", \"quic-tunnel\", or \"direct\" (IBKR) "
         "[default: quic]"},
        {"--tunnel-quic-url <TUNNEL_QUIC_URL>",
         "QUIC URL for tunnel transport (quic://host:port) \u2014 used only with --protocol "
         "quic-tunnel [default: quic://relay.pelorin.example:4433]"},
        {"--tunnel-ibkr-host <TUNNEL_IBKR_HOST>",
         "Backend IBKR host for tunnel (e.g. ib-gateway.example:4001) \u2014 required for "
         "--protocol quic-tunnel"},
        {"--log-level <LOG_LEVEL>", "Log level (trace, debug, info, warn, error) [default: info]"},
        {"--log-file <LOG_FILE>", "Log file path [default: /tmp/tarnwick-tui.log]"},
        {"-h, --help", "Print help"},
        {"-V, --version", "Print version"},
    };
    // The help may wrap below its option: join its lines back with single blanks.
    std::size_t at = 0;
    for (const auto& [label, text] : rows) {
        // The search starts where the previous row ended, so the rows must appear in this order.
        // Two leading spaces and a trailing newline mean the option stands alone on its line with
        // its help below.
        auto found = help.output.find("  " + label + "\n", at);
        ASSERT_NE(found, std::string::npos) << label << " (in order)\n" << help.output;
        std::string joined;
        // Skips the two spaces, the label and its newline. For example, "--chart" (7 characters)
        // found at offset 100 puts the first help line at offset 110.
        std::size_t line_at = found + 2 + label.size() + 1;
        // Help lines are indented by ten spaces; the first line without that indent ends this row.
        while (help.output.compare(line_at, 10, "          ") == 0) {
            auto line_end = help.output.find('\n', line_at);
            if (!joined.empty()) joined.push_back(' ');
            // Appends only the text after the indent, up to the line's newline.
            joined.append(help.output, line_at + 10, line_end - line_at - 10);
            // Measures the line from its indent to its newline, excluding the newline itself, so
            // each wrapped line stays within 102 characters.
            EXPECT_LE(line_end - line_at, 100u + 2) << "line too long after " << label;
            line_at = line_end + 1;
        }
        EXPECT_EQ(joined, text) << label;
        // The next row is searched for after this row's last help line.
        at = line_at;
    }
    EXPECT_TRUE(help.output.starts_with(
        "Level II market depth viewer\n\nUsage: tarnwick-tui [OPTIONS] [SYMBOL]\n"))
        << help.output;
    // Boolean flags must not show a default value.
    EXPECT_EQ(help.output.find("[default: false]"), std::string::npos);
}

// The whole help, byte for byte: the rows above do not see where a long help wraps or what
// lies between the rows.
TEST(ParseArgs, HelpIsTheGoldenText) {
    // `CONFIG_GOLDEN_DIR` is a compile-time macro that names the folder holding the expected help
    // text.
    const std::string path = std::string(CONFIG_GOLDEN_DIR) + "/help.txt";
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "missing golden help " << path;
    std::stringstream golden;
    golden << in.rdbuf();
    auto r = run({"--help"});
    ASSERT_TRUE(std::holds_alternative<ParseExit>(r));
    // Unlike the row check above, this also covers how long help wraps and what lies between the
    // rows.
    EXPECT_EQ(std::get<ParseExit>(r).output, golden.str());
}

}  // namespace
}  // namespace tarnwick
