#include "files/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <string_view>

#include "files/lock.hpp"
#include "files/own_group.hpp"

namespace tarnwick {

namespace {

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The kernel's own bound on the links of one lookup.
constexpr int MAX_LINKS = 40;

std::filesystem::path folder_of(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace

std::expected<std::string, SmallFileFailure> read_small_regular_file(const char* path,
                                                                     std::size_t max_bytes,
                                                                     ReadLock lock,
                                                                     LockDeadline deadline) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. It changes
    // nothing for a regular file.
    Fd file{::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.fd < 0) return std::unexpected(SmallFileFailure::CannotOpen);
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return std::unexpected(SmallFileFailure::ReadFailed);
    if (!S_ISREG(info.st_mode)) return std::unexpected(SmallFileFailure::NotRegular);
    if (lock == ReadLock::Shared) {
        // Held past the deadline: read what is there, as without a lock.
        (void)lock_within(file.fd, LockKind::Shared, deadline);
        if (::fstat(file.fd, &info) != 0) return std::unexpected(SmallFileFailure::ReadFailed);
    }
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
    return "cannot be read";
}

bool is_shared_folder(const std::filesystem::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return true;
    if ((info.st_mode & S_IWOTH) != 0) return true;
    if ((info.st_mode & S_IWGRP) != 0 && !is_own_group(info.st_gid)) return true;
    return info.st_uid != ::geteuid() && info.st_uid != 0;
}

std::expected<FollowedPath, int> follow_own_links(const std::filesystem::path& path) {
    std::filesystem::path at = path;
    for (int hops = 0;; ++hops) {
        struct stat info {};
        // Missing, or not reachable: the caller's open() reports that as it would anyway.
        if (::lstat(at.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return FollowedPath{at};
        if (is_shared_folder(folder_of(at))) return FollowedPath{at, true};
        if (hops == MAX_LINKS) return std::unexpected(ELOOP);
        // A link's text is at most PATH_MAX - 1 bytes on Linux.
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
        if (n < 0) return std::unexpected(errno);
        if (static_cast<std::size_t>(n) == target.size()) return std::unexpected(ENAMETOOLONG);
        target.resize(static_cast<std::size_t>(n));
        // A relative target is relative to the link's own folder; the kernel resolves any
        // ".." in it, so the text is kept as it is.
        std::filesystem::path next(target);
        at = next.is_absolute() ? next : folder_of(at) / next;
    }
}

}  // namespace tarnwick
