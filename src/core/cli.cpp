/*
 * Parses command-line words against a Command table into typed Matches, or into an Exit holding
 * help, version or usage-error text with its status. parse builds a one-use Parser that walks argv
 * once: long options, the short -h and -V, and bare words matched to positionals in table order,
 * then converts default texts for arguments left without a value. Every failure goes through
 * usage_error, which gives status 2 and a fixed layout. render_help builds one row per argument
 * plus the help and version rows, and switches every row to help-below-label wrapping when any one
 * row would pass HELP_WIDTH. The integer readers at the end share a sign splitter and check for
 * overflow before each multiply-add step.
 */
#include "core/cli.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace tarnwick::cli {

namespace {

// Closing line of every usage error.
constexpr std::string_view HELP_HINT = "For more information, try '--help'.";

// Positionals are listed in table order after the options placeholder: a positional with value
// name FILE under program "tw" gives "Usage: tw [OPTIONS] [FILE]".
std::string usage_line(const Command& command, std::string_view program) {
    std::string out = fmt::format("Usage: {}", program);
    // The help and version flags make every command have options.
    out.append(" [OPTIONS]");
    for (const auto& arg : command.args)
        if (arg.kind == ArgKind::Positional) out.append(fmt::format(" [{}]", arg.value_name));
    return out;
}

// How an option is named in help and errors: "--port <PORT>" or "--chart".
std::string display_name(const ArgSpec& arg) {
    // Option breaks out to the final return, so every enumerator has a path that returns.
    switch (arg.kind) {
        case ArgKind::Positional:
            return fmt::format("[{}]", arg.value_name);
        case ArgKind::Flag:
            return "--" + arg.long_name;
        case ArgKind::Option:
            break;
    }
    return fmt::format("--{} <{}>", arg.long_name, arg.value_name);
}

std::string quoted(std::string_view text) {
    return fmt::format("'{}'", text);
}

// Edits (insert, delete, substitute; letter case ignored) between two short names.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    // One row of b.size()+1 cells: row[j] holds the distance from the first i characters of a to
    // the first j of b, and it is rewritten in place for each i.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Keeps the previous row's value at j-1 before that cell is overwritten, which is the
        // substitution predecessor.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t above = row[j];
            std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            // Deletion, insertion or substitution. For example, "prot" against "port" needs two
            // substitutions and gives 2.
            row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + cost});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Holds matches_ and seen_, which fill as run proceeds, so each Parser serves one run call.
class Parser {
  public:
    Parser(const Command& command, std::span<const char* const> argv)
        : command_(command), argv_(argv), program_(program_name(command, argv)) {}

    // The first Exit met while walking argv wins, so a bad word before "-h" reports that error
    // instead of printing help.
    std::variant<Matches, Exit> run() {
        bool only_positional = false;
        std::size_t next_positional = 0;
        for (std::size_t i = 1; i < argv_.size(); ++i) {
            // A null entry is read as an empty word, which then goes to the positional path.
            std::string_view word = argv_[i] ? argv_[i] : "";
            if (!utf8::is_valid(word))
                return error("invalid UTF-8 was detected in one or more arguments");

            // After the first "--", every word is positional, even a later "--" or "-h".
            if (!only_positional && word == "--") {
                only_positional = true;
                continue;
            }
            if (!only_positional && word.starts_with("--")) {
                if (auto exit = long_option(word, i)) return std::move(*exit);
                continue;
            }
            // A lone "-" is an ordinary word, as by convention.
            if (!only_positional && word.size() > 1 && word.front() == '-') {
                if (word == "-h") return Exit{0, render_help(command_, program_)};
                if (word == "-V") return Exit{0, render_version(command_)};
                return unexpected(word);
            }
            if (auto exit = positional(word, next_positional)) return std::move(*exit);
        }
        // Each default text goes through the same conversion as typed text, so a default that
        // fails to convert ends in a usage error naming that argument.
        for (const auto& arg : command_.args) {
            if (matches_.contains(arg.id) || !arg.default_text) continue;
            auto value = arg.convert(*arg.default_text);
            if (!value) return invalid_value(arg, *arg.default_text, value.error());
            matches_.set(arg.id, std::move(*value));
        }
        return std::move(matches_);
    }

  private:
    // The word is split at its first '=', so "--tag=a=b" passes "a=b". `i` is advanced when a
    // separate value word is consumed.
    std::optional<Exit> long_option(std::string_view word, std::size_t& i) {
        std::string_view body = word.substr(2);
        std::optional<std::string_view> joined;
        if (auto eq = body.find('='); eq != std::string_view::npos) {
            joined = body.substr(eq + 1);
            body = body.substr(0, eq);
        }
        // These names are checked before the table, so a table entry with the long name "help" or
        // "version" is never reached.
        if (body == "help" || body == "version") {
            if (joined) return unexpected_value(std::string("--").append(body), *joined);
            return body == "help" ? Exit{0, render_help(command_, program_)}
                                  : Exit{0, render_version(command_)};
        }
        const ArgSpec* arg = find_long(body);
        // The "=value" part is dropped from the shown text: "--prot=1" is shown as '--prot'. When
        // the body is empty, as in "--=x", the whole word is shown.
        if (!arg) return unknown_long(body.empty() ? word : word.substr(0, 2 + body.size()), body);
        // seen_ holds the ids already given, so a repeat is refused even with the same value.
        // Positionals never pass through here.
        if (!seen_.insert(arg->id).second)
            return error(fmt::format("the argument {} cannot be used multiple times",
                                     quoted(display_name(*arg))));

        if (arg->kind == ArgKind::Flag) {
            if (joined) return unexpected_value(display_name(*arg), *joined);
            return store(*arg, "true");
        }
        // A joined value is taken as it stands, even when it is empty or starts with a hyphen.
        if (joined) return store(*arg, *joined);
        if (i + 1 >= argv_.size())
            return error(fmt::format("a value is required for {} but none was supplied",
                                     quoted(display_name(*arg))));
        std::string_view next = argv_[i + 1] ? argv_[i + 1] : "";
        if (!utf8::is_valid(next))
            return error("invalid UTF-8 was detected in one or more arguments");
        // A separate value such as "-5" is refused, and the tip offers "--port=-5". A lone "-" has
        // size 1 and is still taken as a value.
        if (next.size() > 1 && next.front() == '-') {
            // A separate word with a leading hyphen is an option of its own, never a value.
            std::string message = fmt::format("a value is required for {} but none was supplied",
                                              quoted(display_name(*arg)));
            if (next != "--")
                message.append(fmt::format("\n\n  tip: to pass {} as a value, use {}", quoted(next),
                                           quoted(fmt::format("--{}={}", arg->long_name, next))));
            return error(message);
        }
        // Skips the consumed value so the main loop does not read it as a word.
        ++i;
        return store(*arg, next);
    }

    // Counts positional specs in table order and fills the next_positional-th one. With two
    // positionals, a third bare word is unexpected.
    std::optional<Exit> positional(std::string_view word, std::size_t& next_positional) {
        std::size_t seen = 0;
        for (const auto& arg : command_.args) {
            if (arg.kind != ArgKind::Positional) continue;
            if (seen++ == next_positional) {
                ++next_positional;
                return store(arg, word);
            }
        }
        return unexpected(word);
    }

    // Overwrites any earlier value under the same id. The conversion's own message becomes the
    // reason in the error.
    std::optional<Exit> store(const ArgSpec& arg, std::string_view text) {
        auto value = arg.convert(text);
        if (!value) return invalid_value(arg, text, value.error());
        matches_.set(arg.id, std::move(*value));
        return std::nullopt;
    }

    const ArgSpec* find_long(std::string_view name) const {
        for (const auto& arg : command_.args)
            if (arg.kind != ArgKind::Positional && arg.long_name == name) return &arg;
        return nullptr;
    }

    Exit error(std::string_view message) const { return usage_error(command_, program_, message); }
    // An unknown long option, with the nearest known name when one is close.
    Exit unknown_long(std::string_view shown, std::string_view name) const {
        std::string message = fmt::format("unexpected argument {} found", quoted(shown));
        const ArgSpec* best = nullptr;
        // Because the comparison is strict, only names at most two edits away are offered. On a
        // tie the earliest entry in the table is kept.
        std::size_t best_distance = 3;  // at most two edits away
        for (const auto& arg : command_.args) {
            if (arg.kind == ArgKind::Positional) continue;
            std::size_t d = edit_distance(name, arg.long_name);
            if (d < best_distance) {
                best = &arg;
                best_distance = d;
            }
        }
        // An empty name is within two edits of any short name, so it gets no tip.
        if (best && !name.empty())
            message.append(fmt::format("\n\n  tip: a similar argument exists: {}",
                                       quoted("--" + best->long_name)));
        return error(message);
    }
    Exit unexpected(std::string_view word) const {
        return error(fmt::format("unexpected argument {} found", quoted(word)));
    }
    Exit unexpected_value(std::string_view name, std::string_view value) const {
        return error(fmt::format("unexpected value {} for {} found; no more were expected",
                                 quoted(value), quoted(name)));
    }
    Exit invalid_value(const ArgSpec& arg, std::string_view text, std::string_view why) const {
        return error(fmt::format("invalid value {} for {}: {}", quoted(text),
                                 quoted(display_name(arg)), why));
    }

    const Command& command_;
    std::span<const char* const> argv_;
    std::string program_;
    Matches matches_;
    std::set<std::string, std::less<>> seen_;
};

struct HelpRow {
    std::string label;
    std::string help;
    std::string default_note;  // "[default: …]", kept whole when the help wraps
    // Joins the help and the default note with one space; either part may be empty.
    [[nodiscard]] std::string text() const {
        if (default_note.empty()) return help;
        return help.empty() ? default_note : help + " " + default_note;
    }
};

// Lines longer than this are laid out with the help below its option and wrapped.
constexpr std::size_t HELP_WIDTH = 100;
// Ten spaces, so wrapped help lines get 100 - 10 = 90 columns.
constexpr std::string_view NEXT_LINE_INDENT = "          ";

// Terminal columns of UTF-8 text: one per code point (the help has no wide characters).
std::size_t columns(std::string_view text) {
    return utf8::code_point_count(text);
}

// Greedy word wrap at blanks; a word longer than the width keeps a line of its own.
std::vector<std::string> wrap(std::string_view text, std::string_view last_word,
                              std::size_t width) {
    std::vector<std::string> words;
    while (!text.empty()) {
        // Splits at every single blank. Runs of blanks leave empty words, which are skipped below.
        auto blank = text.find(' ');
        words.emplace_back(text.substr(0, blank));
        text = blank == std::string_view::npos ? std::string_view{} : text.substr(blank + 1);
    }
    // Appended whole, so a "[default: a b]" note with blanks inside is never split across lines.
    if (!last_word.empty()) words.emplace_back(last_word);

    std::vector<std::string> lines;
    std::string line;
    std::size_t line_columns = 0;
    for (const auto& word : words) {
        if (word.empty()) continue;
        std::size_t word_columns = columns(word);
        // A line breaks only when it already holds a word, so a word wider than the width still
        // takes a line of its own.
        if (!line.empty() && line_columns + 1 + word_columns > width) {
            lines.push_back(std::move(line));
            line.clear();
            line_columns = 0;
        }
        if (!line.empty()) {
            line.push_back(' ');
            ++line_columns;
        }
        line.append(word);
        line_columns += word_columns;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

// In the column layout, labels are padded to `width`; in the next-line layout, each label has its
// own line with the help indented below it.
void append_rows(std::string& out, std::string_view title, const std::vector<HelpRow>& rows,
                 std::size_t width, bool next_line) {
    if (rows.empty()) return;
    out.append(fmt::format("\n{}:\n", title));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        const std::string text = row.text();
        if (text.empty()) {
            out.append(fmt::format("  {}\n", row.label));
        } else if (!next_line) {
            // Pads the label in bytes to `width`, which equals columns here because the labels are
            // ASCII.
            out.append(fmt::format("  {:<{}}  {}\n", row.label, width, text));
        } else {
            out.append(fmt::format("  {}\n", row.label));
            for (const auto& line :
                 wrap(row.help, row.default_note, HELP_WIDTH - NEXT_LINE_INDENT.size()))
                out.append(NEXT_LINE_INDENT).append(line).push_back('\n');
        }
        // Blank lines separate rows only in the next-line layout.
        if (next_line && i + 1 < rows.size()) out.push_back('\n');
    }
}

}  // namespace

std::variant<Matches, Exit> parse(const Command& command, std::span<const char* const> argv) {
    return Parser(command, argv).run();
}

// Falls back to the command name when argv[0] is missing, empty, ends in '/' or is not valid
// UTF-8. Only '/' separates: "/usr/bin/tw" gives "tw".
std::string program_name(const Command& command, std::span<const char* const> argv) {
    if (argv.empty() || argv[0] == nullptr || *argv[0] == '\0') return command.name;
    std::string_view path = argv[0];
    if (auto slash = path.find_last_of('/'); slash != std::string_view::npos)
        path = path.substr(slash + 1);
    if (path.empty() || !utf8::is_valid(path)) return command.name;
    return std::string(path);
}

std::string render_help(const Command& command, std::string_view program) {
    std::vector<HelpRow> positionals;
    std::vector<HelpRow> options;
    for (const auto& arg : command.args) {
        HelpRow row{display_name(arg), arg.help, ""};
        if (arg.kind == ArgKind::Option && arg.default_text)
            row.default_note = fmt::format("[default: {}]", *arg.default_text);
        // Four spaces line "--name" up under "--help" in "-h, --help".
        if (arg.kind != ArgKind::Positional) row.label.insert(0, "    ");
        (arg.kind == ArgKind::Positional ? positionals : options).push_back(std::move(row));
    }
    // The built-in rows always come last, after the table's options.
    options.push_back({"-h, --help", "Print help", ""});
    options.push_back({"-V, --version", "Print version", ""});

    // Every label is ASCII, so its bytes are its columns.
    std::size_t width = 0;
    for (const auto* rows : {&positionals, &options})
        for (const auto& row : *rows) width = std::max(width, row.label.size());
    bool next_line = false;
    // Two-space indent, label column, two-space gap, then the text. With width 20 and a 77-column
    // text, 101 > 100, so every row switches to the next-line layout.
    for (const auto* rows : {&positionals, &options})
        for (const auto& row : *rows)
            if (2 + width + 2 + columns(row.text()) > HELP_WIDTH) next_line = true;

    std::string out;
    // The about paragraph and its blank line appear only when about is non-empty.
    if (!command.about.empty()) out.append(command.about).append("\n\n");
    out.append(usage_line(command, program)).push_back('\n');
    append_rows(out, "Arguments", positionals, width, next_line);
    append_rows(out, "Options", options, width, next_line);
    return out;
}

std::string render_version(const Command& command) {
    return fmt::format("{} {}\n", command.name, command.version);
}

Exit usage_error(const Command& command, std::string_view program, std::string_view message) {
    // Error line, usage line and hint, separated by blank lines.
    return Exit{2, fmt::format("error: {}\n\n{}\n\n{}\n", message, usage_line(command, program),
                               HELP_HINT)};
}

namespace {

// Sign handling shared by both readers; `digits` is what follows the sign.
struct SignedText {
    bool negative = false;
    std::string_view digits;
};

// A '+' is always dropped. A '-' is dropped only when allow_minus is set; otherwise it stays in
// the digits and fails as an invalid digit. A bare sign leaves no digits and fails the same way.
std::expected<SignedText, std::string> split_sign(std::string_view text, bool allow_minus) {
    if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    SignedText out{false, text};
    if (text.front() == '+') {
        out.digits = text.substr(1);
    } else if (text.front() == '-' && allow_minus) {
        out.negative = true;
        out.digits = text.substr(1);
    }
    if (out.digits.empty() || !std::all_of(out.digits.begin(), out.digits.end(),
                                           [](char c) { return c >= '0' && c <= '9'; }))
        return std::unexpected(std::string("invalid digit found in string"));
    return out;
}

}  // namespace

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text) {
    auto split = split_sign(text, false);
    if (!split) return std::unexpected(split.error());
    std::uint64_t value = 0;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    for (char c : split->digits) {
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so nothing wraps. With max ending ...615: at value
        // 1844674407370955161, digit 5 passes and gives max, while digit 6 fails because
        // (max-6)/10 ends ...160.
        if (value > (max - digit) / 10)
            return std::unexpected(std::string("number too large to fit in target type"));
        value = value * 10 + digit;
    }
    return value;
}

std::expected<std::int64_t, std::string> parse_signed(std::string_view text) {
    auto split = split_sign(text, true);
    if (!split) return std::unexpected(split.error());
    // Accumulate the magnitude as unsigned: -2^63 has no positive counterpart.
    const std::uint64_t limit =
        split->negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t magnitude = 0;
    for (char c : split->digits) {
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (limit - digit) / 10)
            return std::unexpected(std::string(split->negative
                                                   ? "number too small to fit in target type"
                                                   : "number too large to fit in target type"));
        magnitude = magnitude * 10 + digit;
    }
    if (!split->negative) return static_cast<std::int64_t>(magnitude);
    // 2^63 does not fit in int64_t, so "-9223372036854775808" maps directly to the minimum instead
    // of being negated.
    return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(magnitude);
}

std::expected<std::int64_t, std::string> parse_in_range(std::string_view text, std::int64_t lo,
                                                        std::int64_t hi) {
    auto value = parse_signed(text);
    if (!value) return value;
    // Both ends are inclusive; for example, "70000" with 1 and 65535 gives "70000 is not in
    // 1..=65535". Parse errors pass through unchanged.
    if (*value < lo || *value > hi)
        return std::unexpected(fmt::format("{} is not in {}..={}", *value, lo, hi));
    return value;
}

}  // namespace tarnwick::cli
