#pragma once

// The extra trusted roots of the relay connections (a self-hosted relay's CA, a test CA).

#include <cstddef>
#include <string>

#include "core/error.hpp"

namespace tarnwick {

// A CA bundle is a few hundred kilobytes; this leaves room for a large private one.
inline constexpr std::size_t MAX_TRUSTED_ROOTS_BYTES = std::size_t{8} << 20;

// The PEM text of the extra trusted roots named by SSL_CERT_FILE, for both TLS stacks.
// Empty when the variable is unset or empty, or names no file that can be opened (then
// there are no extra roots). An error when it names a FIFO, a device, a folder or a file
// larger than MAX_TRUSTED_ROOTS_BYTES.
[[nodiscard]] Result<std::string> read_extra_trusted_roots();

}  // namespace tarnwick
