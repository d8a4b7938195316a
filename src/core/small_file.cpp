/*
 * Reads a small file whole under a size bound and reports failure as a SmallFileFailure value
 * instead of an exception. describe turns that value into words for messages.
 * read_extra_trusted_roots applies both to the path in SSL_CERT_FILE, treating an unset, empty or
 * unopenable path as no extra roots and any other failure as an error.
 */
#include "core/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace tarnwick {

namespace {

// Closes the descriptor when the scope ends, so each early return below leaves no descriptor open.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::expected<std::string, SmallFileFailure> read_small_regular_file(const char* path,
                                                                     std::size_t max_bytes) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. It changes
    // nothing for a regular file.
    Fd file{::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.fd < 0) return std::unexpected(SmallFileFailure::CannotOpen);
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return std::unexpected(SmallFileFailure::ReadFailed);
    if (!S_ISREG(info.st_mode)) return std::unexpected(SmallFileFailure::NotRegular);
    // A negative size is refused before the cast, which would otherwise turn it into a huge
    // unsigned value.
    if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > max_bytes)
        return std::unexpected(SmallFileFailure::TooLarge);

    // The size may change while we read (or be 0 for a synthetic file): the bound holds on
    // the bytes read, not on what fstat said.
    std::string text;
    text.reserve(static_cast<std::size_t>(info.st_size));
    std::array<char, 8192> buffer{};
    for (;;) {
        ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(SmallFileFailure::ReadFailed);
        if (n == 0) break;
        // Written as a subtraction so nothing can overflow; text.size() never exceeds max_bytes
        // because every append passed this test. With max_bytes 10, 8 bytes held and n 3: 3 > 2,
        // so TooLarge.
        if (static_cast<std::size_t>(n) > max_bytes - text.size())
            return std::unexpected(SmallFileFailure::TooLarge);
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return text;
}

std::string_view describe(SmallFileFailure failure) {
    switch (failure) {
        case SmallFileFailure::CannotOpen:
            return "cannot be opened";
        case SmallFileFailure::NotRegular:
            return "not a regular file";
        case SmallFileFailure::TooLarge:
            return "too large";
        case SmallFileFailure::ReadFailed:
            return "cannot be read";
    }
    // Reached only when `failure` holds a value outside the four named cases.
    return "cannot be read";
}

Result<std::string> read_extra_trusted_roots() {
    const char* path = std::getenv("SSL_CERT_FILE");
    if (path == nullptr || *path == '\0') return std::string();
    auto text = read_small_regular_file(path, MAX_TRUSTED_ROOTS_BYTES);
    if (text) return std::move(*text);
    // Only a path that cannot be opened counts as no extra roots; NotRegular, TooLarge and
    // ReadFailed all become an error naming the path.
    if (text.error() == SmallFileFailure::CannotOpen) return std::string();
    return fail(
        fmt::format("SSL_CERT_FILE {:?} is {}", std::string_view(path), describe(text.error())));
}

}  // namespace tarnwick
