#include "core/file_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/small_file.hpp"

namespace tarnwick {

namespace {

// The file may hold a secret (the API key): a new one is readable by its owner only.
constexpr mode_t kNewFileMode = 0600;

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Closes now and gives close's own failure, which may be the first word of a full disk.
    Result<void> close() {
        const int f = std::exchange(fd, -1);
        if (::close(f) != 0) return fail(os_error(errno));
        return {};
    }
};

Result<void> write_all(int fd, std::string_view text, std::optional<off_t> at = std::nullopt) {
    while (!text.empty()) {
        ssize_t n = at ? ::pwrite(fd, text.data(), text.size(), *at)
                       : ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error(errno));
        if (n == 0) return fail(os_error(EIO));
        text.remove_prefix(static_cast<std::size_t>(n));
        if (at) *at += n;
    }
    return {};
}

// Extended attributes (ACLs among them) that a new file would not carry over. A file
// system without them has none; a failure to look counts as having some.
bool has_xattrs(ssize_t listed) {
    return listed != 0 && !(listed < 0 && (errno == ENOTSUP || errno == ENOSYS));
}

// The file itself takes the text, so whatever it is stays so: a link's target, a hard link,
// a bind mount, a file with attributes, a device. Room is taken before anything is written
// and the old text cut only after the new one is in, so a file that cannot grow to the
// new text keeps its old one whole.
Result<void> write_in_place(const std::filesystem::path& path, std::string_view text) {
    // O_NOFOLLOW: the links the user may have are already followed, and a link that stands
    // here now has been put there by someone else. O_NONBLOCK: a FIFO without a reader
    // fails instead of holding the display.
    Fd file(::open(path.c_str(),
                   O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                   kNewFileMode));
    if (file.fd < 0) return fail(os_error(errno));
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return fail(os_error(errno));
    if (!S_ISREG(info.st_mode)) {
        if (int flags = ::fcntl(file.fd, F_GETFL); flags >= 0)
            (void)::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);
        if (auto all = write_all(file.fd, text); !all) return all;
        return file.close();
    }
    const auto size = static_cast<off_t>(text.size());
    if (size > info.st_size) {
        // A file system that cannot reserve is written all the same.
        const int code = ::posix_fallocate(file.fd, 0, size);
        if (code != 0 && code != EOPNOTSUPP && code != EINVAL) return fail(os_error(code));
    }
    auto written = write_all(file.fd, text, off_t{0});
    if (!written) {
        // What was reserved past the old text goes again; what was overwritten is lost.
        if (size > info.st_size) (void)::ftruncate(file.fd, info.st_size);
        return written;
    }
    if (::ftruncate(file.fd, size) != 0) return fail(os_error(errno));
    if (::fsync(file.fd) != 0) return fail(os_error(errno));
    return file.close();
}

// Writes a new file beside `path` and renames it over it, so that a reader and a crash see
// the old text or the new one. The new file takes the owner, group and mode of the `old`
// one. Gives false, with nothing changed, where that cannot be done: then the file is to
// be written in place. A failed write is the error, and the old file stays as it was.
std::expected<bool, Error> replace_by_rename(const std::filesystem::path& path,
                                             std::string_view text, const struct stat* old) {
    std::string temp = path.string() + ".XXXXXX";
    // mkostemp opens with O_CREAT|O_EXCL: it never opens an existing file or follows a link.
    Fd file(::mkostemp(temp.data(), O_CLOEXEC));
    if (file.fd < 0) return false;  // a folder we may not add to, for one
    struct Unlink {
        const std::string& path;
        bool armed = true;
        ~Unlink() {
            if (armed) ::unlink(path.c_str());
        }
    } discard{temp};
    if (old != nullptr) {
        struct stat made {};
        if (::fstat(file.fd, &made) != 0) return false;
        if ((made.st_uid != old->st_uid || made.st_gid != old->st_gid) &&
            ::fchown(file.fd, old->st_uid, old->st_gid) != 0)
            return false;  // another user's file, or a group we are not in
        // Attributes the folder hands to new files (a default ACL) would be new to it.
        if (has_xattrs(::flistxattr(file.fd, nullptr, 0))) return false;
        if (::fchmod(file.fd, old->st_mode & 07777) != 0) return false;
    }
    if (auto all = write_all(file.fd, text); !all) return std::unexpected(all.error());
    if (::fsync(file.fd) != 0) return std::unexpected(os_error(errno));
    if (auto closed = file.close(); !closed) return std::unexpected(closed.error());
    // EBUSY for a bind-mounted file, for one.
    if (::rename(temp.c_str(), path.c_str()) != 0) return false;
    discard.armed = false;
    // Best effort: make the rename itself durable.
    const std::string folder = path.has_parent_path() ? path.parent_path().string() : ".";
    if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace

Error os_error(int code) {
    return Error(fmt::format("{} (os error {})", std::strerror(code), code));
}

Result<void> replace_file_text(const std::filesystem::path& path, std::string_view text) {
    auto followed = follow_own_links(path);
    if (!followed) return fail(os_error(followed.error()));
    const std::filesystem::path& target = followed->path;
    struct stat old {};
    const bool exists = ::lstat(target.c_str(), &old) == 0;
    const bool regular = exists && S_ISREG(old.st_mode);
    // A folder, a FIFO or a device is written as it stands (and a folder refuses).
    if (exists && !regular && !S_ISLNK(old.st_mode)) return write_in_place(target, text);
    if (regular && (old.st_nlink > 1 || has_xattrs(::llistxattr(target.c_str(), nullptr, 0))))
        return write_in_place(target, text);
    auto replaced = replace_by_rename(target, text, regular ? &old : nullptr);
    if (!replaced) return fail(std::move(replaced.error()));
    if (*replaced) return {};
    // Never on a link in a shared folder: the open refuses to follow it.
    return write_in_place(target, text);
}

}  // namespace tarnwick
