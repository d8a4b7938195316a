#include "files/replace.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "files/lock.hpp"
#include "files/replacement_file.hpp"
#include "files/small_file.hpp"
#include "files/xattrs.hpp"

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

// The bytes of the open file `fd` from its start, `size` of them: what an in-place write
// puts back when it fails. None when they cannot be read (a file its owner may write but not
// read): then there is nothing to put back.
std::optional<std::string> read_start(const std::filesystem::path& path, int fd, std::size_t size) {
    Fd reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat by_path {};
    struct stat written {};
    if (reader.fd < 0 || ::fstat(reader.fd, &by_path) != 0 || ::fstat(fd, &written) != 0 ||
        by_path.st_dev != written.st_dev || by_path.st_ino != written.st_ino)
        return std::nullopt;
    std::string bytes(size, '\0');
    std::size_t have = 0;
    while (have < size) {
        const ssize_t n =
            ::pread(reader.fd, bytes.data() + have, size - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        have += static_cast<std::size_t>(n);
    }
    return bytes;
}

// EFBIG when writing up to `end` would pass the file-size limit. The kernel would write up to
// the limit and stop there, in the middle of the text.
int beyond_size_limit(std::size_t end) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return end > limit.rlim_cur ? EFBIG : 0;
}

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

// Writes `text` and blanks after it, `length` bytes in all, at the start of the file. Up to
// a page, in one write from one page of memory: Linux copies a page into the file whole and
// looks for a kill only between pages (generic_perform_write, iomap_write_iter), so a kill
// leaves all of it or none. More than a page (a text or an old file that long) is written
// page by page, and a kill between two pages splits it.
Result<void> write_padded_at_start(int fd, std::string_view text, std::size_t length) {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0 && length <= static_cast<std::size_t>(page)) {
        const auto size = static_cast<std::size_t>(page);
        std::unique_ptr<char, decltype(&std::free)> buffer(
            static_cast<char*>(std::aligned_alloc(size, size)), &std::free);
        if (buffer) {
            std::memset(buffer.get(), ' ', size);
            std::memcpy(buffer.get(), text.data(), text.size());
            return write_all(fd, std::string_view(buffer.get(), length), off_t{0});
        }
    }
    std::string padded(text);
    padded.resize(length, ' ');
    return write_all(fd, padded, off_t{0});
}

// The file itself takes the text, so whatever it is stays so: a link's target, a hard link,
// a bind mount, a file with attributes that a new file cannot be given, a device. Every
// state a kill can leave reads as the old text or the new one: the file grows by blanks
// after the old text, one write puts the new text over the old, padded with blanks where
// the old was longer, and the blanks are cut last. JSON allows blanks after the value.
// Saves serialize on the file's lock, and loads share it, so two saves at once leave one
// text whole and a load sees one. A write that fails leaves the old text: what would pass
// the file-size limit is not begun, and what fails part-way is put back.
Result<void> write_in_place(const std::filesystem::path& path, std::string_view text,
                            LockDeadline deadline) {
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
    if (const int code = lock_within(file.fd, LockKind::Exclusive, deadline); code != 0)
        return fail(os_error(code));
    // What the save before us left.
    if (::fstat(file.fd, &info) != 0) return fail(os_error(errno));
    const auto old_size = static_cast<std::size_t>(info.st_size);
    const std::size_t new_size = text.size();
    const std::size_t length = std::max(old_size, new_size);
    if (const int code = beyond_size_limit(length); code != 0) return fail(os_error(code));
    const auto old_start = read_start(path, file.fd, old_size);
    if (new_size > old_size) {
        // A full disk or a quota fails here, and the old text is whole.
        auto grown =
            write_all(file.fd, std::string(new_size - old_size, ' '), static_cast<off_t>(old_size));
        if (!grown) {
            (void)::ftruncate(file.fd, info.st_size);
            return grown;
        }
    }
    if (auto written = write_padded_at_start(file.fd, text, length); !written) {
        // A full disk on a file system that allocates as it overwrites, or an I/O error, may
        // have stopped it anywhere. Best effort: what failed once may fail again.
        if (old_start) (void)write_all(file.fd, *old_start, off_t{0});
        if (new_size > old_size) (void)::ftruncate(file.fd, info.st_size);
        return written;
    }
    if (length > new_size && ::ftruncate(file.fd, static_cast<off_t>(new_size)) != 0)
        return fail(os_error(errno));
    if (::fsync(file.fd) != 0) return fail(os_error(errno));
    return file.close();
}

// Gives the new file what the `old` one has: owner, group, extended attributes (ACLs and
// security labels) and mode, exactly; a new file gets the owner-only mode. False when the
// system refuses any of it.
bool take_over(int fd, const std::filesystem::path& target, const struct stat* old) {
    if (old == nullptr) return ::fchmod(fd, kNewFileMode) == 0;
    struct stat made {};
    if (::fstat(fd, &made) != 0) return false;
    if ((made.st_uid != old->st_uid || made.st_gid != old->st_gid) &&
        ::fchown(fd, old->st_uid, old->st_gid) != 0)
        return false;  // another user's file, or a group we are not in
    // After the owner, which clears some of them; before the mode, which an ACL sets too.
    const auto wanted = attributes_of(target.c_str());
    if (!wanted || !set_attributes(fd, *wanted)) return false;
    if (::fchmod(fd, old->st_mode & 07777) != 0) return false;
    const auto made_attributes = attributes_of(fd);
    return made_attributes && *made_attributes == *wanted;
}

// Writes a new file beside `target` and renames it over it, so that a reader and a crash see
// the old text or the new one. Gives false, with nothing changed, where the new file cannot
// be made the old one's equal or put in its place: then the file is to be written in place.
// A failed write is the error, and the old file stays as it was.
std::expected<bool, Error> replace_by_rename(const std::filesystem::path& target,
                                             std::string_view text, const struct stat* old) {
    using Naming = ReplacementFile::Naming;
    using Placement = ReplacementFile::Placement;
    for (const Naming naming : {Naming::Unnamed, Naming::Named}) {
        auto file = ReplacementFile::create(target, naming);
        if (!file) continue;
        if (!take_over(file->fd(), target, old)) return false;
        if (auto all = write_all(file->fd(), text); !all) return std::unexpected(all.error());
        if (::fsync(file->fd()) != 0) return std::unexpected(os_error(errno));
        switch (file->put_in_place(target)) {
            case Placement::Placed: {
                // Best effort: make the rename itself durable.
                const std::string folder =
                    target.has_parent_path() ? target.parent_path().string() : ".";
                if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                    dir >= 0) {
                    (void)::fsync(dir);
                    ::close(dir);
                }
                return true;
            }
            case Placement::Refused:
                return false;
            case Placement::Unlinkable:
                continue;
        }
    }
    return false;
}

// 0 when this process may write the existing file `target`, else the errno its open for
// writing gives. access(2) answers without opening; but with AT_EACCESS it is the faccessat2
// system call, which a sandbox that does not know it (an older container runtime's seccomp
// profile) fails with EPERM, and the C library falls back only on ENOSYS. Then the open
// itself is asked: without O_TRUNC and with O_NONBLOCK it neither changes nor waits, and it
// gives what an immutable file's EPERM would have given too.
int write_refusal(const std::filesystem::path& target) {
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) == 0) return 0;
    if (errno != EPERM && errno != ENOSYS) return errno;
    const int fd =
        ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

}  // namespace

Result<void> replace_file_text(const std::filesystem::path& path, std::string_view text,
                               LockDeadline deadline) {
    auto followed = follow_own_links(path);
    if (!followed) return fail(os_error(followed.error()));
    const std::filesystem::path& target = followed->path;
    remove_left_replacements(target);
    struct stat old {};
    const bool exists = ::lstat(target.c_str(), &old) == 0;
    const bool regular = exists && S_ISREG(old.st_mode);
    // A file its user made read-only is left as it is, as opening it for writing would leave
    // it; a rename would replace it all the same. Root may write it anyway, and saves.
    if (regular) {
        if (const int code = write_refusal(target); code != 0) return fail(os_error(code));
    }
    // A folder, a FIFO or a device is written as it stands (and a folder refuses).
    if (exists && !regular && !S_ISLNK(old.st_mode)) return write_in_place(target, text, deadline);
    // Its other names would keep the old file.
    if (regular && old.st_nlink > 1) return write_in_place(target, text, deadline);
    auto replaced = replace_by_rename(target, text, regular ? &old : nullptr);
    if (!replaced) return fail(std::move(replaced.error()));
    if (*replaced) return {};
    // Never on a link in a shared folder: the open refuses to follow it.
    return write_in_place(target, text, deadline);
}

}  // namespace tarnwick
