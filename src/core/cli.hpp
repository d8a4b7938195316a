#pragma once

// A declarative command-line parser: a command is a table of arguments (id, long name,
// value name, conversion, default text, help); parsing turns the words into typed
// values by id, or into the text to print and the exit status. It reads and writes
// nothing itself.

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnwick::cli {

// A converted value, or why the text does not convert.
using Converted = std::expected<std::any, std::string>;
using Conversion = std::function<Converted(std::string_view)>;

enum class ArgKind : std::uint8_t {
    Positional,  // a bare word, matched in table order
    Option,      // --name VALUE or --name=VALUE
    Flag,        // --name, takes no value; converts the text "true" when present
};

struct ArgSpec {
    std::string id;
    ArgKind kind = ArgKind::Option;
    std::string long_name;   // without the leading "--"; empty for a positional
    std::string value_name;  // shown as <VALUE_NAME> (options) or [VALUE_NAME] (positional)
    Conversion convert;
    std::optional<std::string> default_text;  // converted as if typed when the argument is absent
    std::string help;
};

struct Command {
    std::string name;
    std::string version;
    std::string about;
    std::vector<ArgSpec> args;  // in help order
};

// The converted values by argument id.
class Matches {
  public:
    void set(std::string id, std::any value) { values_[std::move(id)] = std::move(value); }
    [[nodiscard]] bool contains(std::string_view id) const { return values_.contains(id); }

    // Absent when the argument has no value; an error when the stored type differs.
    template <class T>
    [[nodiscard]] std::expected<std::optional<T>, std::string> get(std::string_view id) const {
        auto it = values_.find(id);
        if (it == values_.end()) return std::optional<T>{};
        if (const T* value = std::any_cast<T>(&it->second)) return std::optional<T>{*value};
        return std::unexpected("mismatch between definition and access of `" + std::string(id) +
                               "`");
    }
    // A value every argument with a default has.
    template <class T>
    [[nodiscard]] std::expected<T, std::string> required(std::string_view id) const {
        auto value = get<T>(id);
        if (!value) return std::unexpected(value.error());
        if (!*value)
            return std::unexpected("the following required argument was not provided: " +
                                   std::string(id));
        return std::move(**value);
    }

  private:
    std::map<std::string, std::any, std::less<>> values_;
};

// Parsing ended the process: help or version (status 0, for standard output) or a
// usage error (status 2, for standard error).
struct Exit {
    int status = 0;
    std::string text;
};

// `argv[0]` names the program in the usage line; the rest are the words to parse.
[[nodiscard]] std::variant<Matches, Exit> parse(const Command& command,
                                                std::span<const char* const> argv);

[[nodiscard]] std::string render_help(const Command& command, std::string_view program);
[[nodiscard]] std::string render_version(const Command& command);
// A usage error laid out as the parser lays out its own.
[[nodiscard]] Exit usage_error(const Command& command, std::string_view program,
                               std::string_view message);
// The program name for the usage line: the file name of argv[0].
[[nodiscard]] std::string program_name(const Command& command, std::span<const char* const> argv);

// Decimal integers as the options read them: an optional sign, then digits only
// (leading zeros allowed). The error texts name what is wrong.
[[nodiscard]] std::expected<std::int64_t, std::string> parse_signed(std::string_view text);
// As parse_signed, but a minus sign is an invalid digit.
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text);
// parse_signed, then a check that the number lies in [lo, hi].
[[nodiscard]] std::expected<std::int64_t, std::string> parse_in_range(std::string_view text,
                                                                      std::int64_t lo,
                                                                      std::int64_t hi);

}  // namespace tarnwick::cli
