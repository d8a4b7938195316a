#pragma once

// The program's command line: the option table of `tarnwick` and its parse.

#include <string>
#include <variant>

#include "config/args.hpp"

namespace tarnwick {

// Parsing ended the process: help or version text (status 0, standard output) or a
// usage error (status 2, standard error).
struct ParseExit {
    int status = 0;
    std::string output;
};

// Reads nothing and writes nothing: the caller prints a ParseExit and exits.
[[nodiscard]] std::variant<Args, ParseExit> parse_args(int argc, const char* const* argv);

}  // namespace tarnwick
