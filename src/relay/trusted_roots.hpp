#pragma once

// The extra trusted roots of the relay connections (a self-hosted relay's CA, a test CA),
// and the once-per-process home of each TLS stack's loaded set of roots.

#include <cstddef>
#include <memory>
#include <mutex>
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

// A set of trusted roots loaded on first use and then shared, read-only, by every later
// connection of the process: parsing the system's bundle costs about as much as a whole
// connection set-up on a near relay. Only a successful load is kept, so a root file that
// could not be read is read again by the next connection. The first users may race from
// several workers; they wait for one load instead of each making their own.
template <typename Roots>
class LoadedOnce {
  public:
    // The kept set, or what `load` (() -> Result<std::shared_ptr<const Roots>>) gives.
    template <typename Load>
    Result<std::shared_ptr<const Roots>> get(Load load) {
        std::lock_guard lock(mu_);
        if (roots_) return roots_;
        auto loaded = load();
        if (!loaded) return fail(std::move(loaded.error()));
        roots_ = std::move(*loaded);
        return roots_;
    }

  private:
    std::mutex mu_;
    std::shared_ptr<const Roots> roots_;
};

}  // namespace tarnwick
