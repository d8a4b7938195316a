#pragma once

// Opens the log file and installs the process-wide logger with its filter.

#include "config/args.hpp"
#include "core/error.hpp"

namespace tarnwick {

struct LoggingFailure {
    Error error;
    bool fatal = false;  // a logger was already installed: exit status 101, not 1
};

// Truncates or creates `args.log_file` (its folder is not created) and installs the
// logger filtered by TARNWICK_LOG plus "tarnwick={args.log_level}". A fatal failure's
// message is "Unable to install global subscriber" and its one cause the reason, so the
// caller reports "{message}: {cause}". The API key known now is blanked out of every line.
[[nodiscard]] std::expected<void, LoggingFailure> init_logging(const Args& args);

}  // namespace tarnwick
