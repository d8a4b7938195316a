#include "config/logging_setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "files/small_file.hpp"
#include "log/filter.hpp"
#include "log/writer.hpp"

namespace tarnwick {

namespace {

constexpr const char* FILTER_VARIABLE = "TARNWICK_LOG";
// Shorter keys would blank out ordinary words and numbers of unrelated lines.
constexpr std::size_t MIN_REDACTED_SECRET = 4;

// The environment's directives; pieces that do not parse are reported and left out.
void add_environment_directives(log::LogFilter& filter) {
    const char* raw = std::getenv(FILTER_VARIABLE);
    std::string_view value = raw != nullptr && utf8::is_valid(raw) ? raw : "";
    while (!value.empty()) {
        auto comma = value.find(',');
        std::string_view piece = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
        if (piece.empty()) continue;
        auto directive = log::parse_directive(piece);
        if (!directive) {
            std::string line =
                fmt::format("ignoring `{}`: {}\n", piece, directive.error().message());
            (void)log::write_all(STDERR_FILENO, line);
            continue;
        }
        filter.add(std::move(*directive));
    }
}

}  // namespace

std::expected<void, LoggingFailure> init_logging(const Args& args) {
    // The default lies in a folder everyone may write to: a symbolic link planted there
    // must not make the program empty another file. A link in a folder of the user's own is
    // theirs, and followed as open(2) would.
    auto followed = follow_own_links(args.log_file);
    int fd = -1;
    if (!followed)
        errno = followed.error();
    else if (followed->shared_link)
        errno = ELOOP;
    else
        fd = ::open(followed->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                    0666);
    if (fd < 0) {
        return std::unexpected(LoggingFailure{os_error(errno), false});
    }
    // Owned from here on; closed again on every failure below.
    std::unique_ptr<int, void (*)(int*)> file(&fd, [](int* p) { ::close(*p); });

    const std::string program_directive = fmt::format("tarnwick={}", args.log_level);

    log::LogFilter filter;
    add_environment_directives(filter);
    if (filter.empty()) filter.add(log::Directive{std::nullopt, log::LevelFilter::Error});

    auto directive = log::parse_directive(program_directive);
    if (!directive) return std::unexpected(LoggingFailure{std::move(directive.error()), false});
    filter.add(std::move(*directive));

    if (log::current_logger() != nullptr)
        return std::unexpected(
            LoggingFailure{Error("a process-wide logger has already been installed")
                               .context("Unable to install global subscriber"),
                           true});

    std::string secret;
    if (args.api_key && args.api_key->size() >= MIN_REDACTED_SECRET) secret = *args.api_key;
    file.release();
    log::set_logger(std::make_shared<log::FileLogger>(fd, std::move(filter), std::move(secret)));
    return {};
}

}  // namespace tarnwick
