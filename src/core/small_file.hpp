#pragma once

// Reading a small configuration file whole, without blocking on a FIFO or a device and
// without reading more than a bound, whatever the path names.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tarnwick {

enum class SmallFileFailure : std::uint8_t {
    CannotOpen,  // missing, no access, a dangling link: open() failed
    NotRegular,  // a folder, FIFO, socket or device
    TooLarge,    // more than the bound
    ReadFailed,
};

// The whole content of the regular file at `path` (a symbolic link to one is followed),
// at most `max_bytes` long.
[[nodiscard]] std::expected<std::string, SmallFileFailure> read_small_regular_file(
    const char* path, std::size_t max_bytes);

[[nodiscard]] std::string_view describe(SmallFileFailure failure);

// A CA bundle is a few hundred kilobytes; this leaves room for a large private one.
inline constexpr std::size_t MAX_TRUSTED_ROOTS_BYTES = std::size_t{8} << 20;

// The PEM text of the extra trusted roots named by SSL_CERT_FILE, for both TLS stacks.
// Empty when the variable is unset or empty, or names no file that can be opened (then
// there are no extra roots). An error when it names a FIFO, a device, a folder or a file
// larger than MAX_TRUSTED_ROOTS_BYTES.
[[nodiscard]] Result<std::string> read_extra_trusted_roots();

}  // namespace tarnwick
