/*
 * Reads the PEM text named by SSL_CERT_FILE, with at most MAX_TRUSTED_ROOTS_BYTES read.
 */
#include "relay/trusted_roots.hpp"

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "files/small_file.hpp"

namespace tarnwick {

Result<std::string> read_extra_trusted_roots() {
    const char* path = std::getenv("SSL_CERT_FILE");
    if (path == nullptr || *path == '\0') return std::string();
    auto text = read_small_regular_file(path, MAX_TRUSTED_ROOTS_BYTES);
    if (text) return std::move(*text);
    // A path that cannot be opened means no extra roots; every other read failure becomes an error
    // quoting the path.
    if (text.error() == SmallFileFailure::CannotOpen) return std::string();
    return fail(
        fmt::format("SSL_CERT_FILE {:?} is {}", std::string_view(path), describe(text.error())));
}

}  // namespace tarnwick
