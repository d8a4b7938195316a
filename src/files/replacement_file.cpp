#include "files/replacement_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "files/lock.hpp"

namespace tarnwick {

namespace {

// A replacement of "tarnwick-tui.json" is ".tarnwick-tui.json.saving-" and mkostemp's six
// letters or digits: hidden, tagged and random, so no copy a user keeps beside the file has
// such a name.
constexpr std::string_view kNameTag = ".saving-";
constexpr std::string_view kSuffixLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kSuffixLength = 6;
// Names taken by chance, or files a cleaner removed under us, before one is kept.
constexpr int kNameAttempts = 100;

std::filesystem::path folder_of(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

bool is_suffix_letter(char c) {
    return kSuffixLetters.find(c) != std::string_view::npos;
}

// The name before the random part, in the folder of `target`.
std::string name_prefix(const std::string& base) {
    return "." + base + std::string(kNameTag);
}

std::string replacement_name(const std::filesystem::path& target, const std::string& suffix) {
    return (target.parent_path() / (name_prefix(target.filename().string()) + suffix)).string();
}

std::string random_suffix(int attempt) {
    unsigned char bytes[kSuffixLength] = {};
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        // Only uniqueness matters here: a clash is a retry, never a failure.
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        auto mix = static_cast<unsigned long long>(now.tv_nsec) ^
                   (static_cast<unsigned long long>(::getpid()) << 20) ^
                   static_cast<unsigned long long>(attempt) * 0x9E3779B97F4A7C15ull;
        for (auto& b : bytes) {
            b = static_cast<unsigned char>(mix);
            mix = mix * 6364136223846793005ull + 1442695040888963407ull;
        }
    }
    std::string suffix;
    for (unsigned char b : bytes) suffix.push_back(kSuffixLetters[b % kSuffixLetters.size()]);
    return suffix;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` still names the file open at `fd`.
bool names(const char* name, int fd) {
    struct stat by_name {};
    struct stat open {};
    return ::lstat(name, &by_name) == 0 && ::fstat(fd, &open) == 0 && same_file(by_name, open);
}

}  // namespace

std::optional<ReplacementFile> ReplacementFile::create(const std::filesystem::path& target,
                                                       Naming naming) {
    if (naming == Naming::Unnamed) {
        const int fd = ::open(folder_of(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) return std::nullopt;
        // Nobody else can reach it before it has a name: the lock cannot be taken from us.
        (void)::flock(fd, LOCK_EX);
        return ReplacementFile(fd, std::string());
    }
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string name = replacement_name(target, std::string(kSuffixLength, 'X'));
        // mkostemp opens with O_CREAT|O_EXCL: it never opens an existing file or follows a link.
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) return std::nullopt;  // a folder we may not add to, for one
        // A cleaner may have taken it for a leftover in the moment before the lock: then the
        // name is gone, or is another file's.
        const bool locked = ::flock(fd, LOCK_EX) == 0 || is_lock_unsupported(errno);
        if (locked && names(name.c_str(), fd)) return ReplacementFile(fd, std::move(name));
        ::close(fd);
    }
    return std::nullopt;
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {
    other.name_.clear();
}

ReplacementFile::~ReplacementFile() {
    if (!name_.empty()) ::unlink(name_.c_str());
    if (fd_ >= 0) ::close(fd_);
}

ReplacementFile::Placement ReplacementFile::put_in_place(const std::filesystem::path& target) {
    if (name_.empty()) {
        // The unnamed file gets a name of the named kind first: rename is what replaces a file
        // atomically, and linkat never replaces one. A kill between the two leaves that name.
        const std::string by_fd = fmt::format("/proc/self/fd/{}", fd_);
        for (int attempt = 0; attempt < kNameAttempts && name_.empty(); ++attempt) {
            std::string name = replacement_name(target, random_suffix(attempt));
            if (::linkat(AT_FDCWD, by_fd.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
                (errno != EEXIST &&
                 ::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0)) {
                name_ = std::move(name);
            } else if (errno != EEXIST) {
                return Placement::Unlinkable;  // no /proc, and no right to link by descriptor
            }
        }
        if (name_.empty()) return Placement::Unlinkable;
    }
    // EBUSY for a bind-mounted file, for one.
    if (::rename(name_.c_str(), target.c_str()) != 0) return Placement::Refused;
    name_.clear();
    // It is the file now, no leftover: a load that shares the file's lock goes on at once.
    (void)::flock(fd_, LOCK_UN);
    return Placement::Placed;
}

void remove_left_replacements(const std::filesystem::path& target) {
    const std::string base = target.filename().string();
    if (base.empty()) return;
    const int folder =
        ::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (folder < 0) return;
    DIR* listing = ::fdopendir(folder);
    if (listing == nullptr) {
        ::close(folder);
        return;
    }
    const std::string prefix = name_prefix(base);
    std::vector<std::string> candidates;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name.size() != prefix.size() + kSuffixLength || !name.starts_with(prefix)) continue;
        bool suffix = true;
        for (char c : name.substr(prefix.size())) suffix = suffix && is_suffix_letter(c);
        if (suffix) candidates.emplace_back(name);
    }
    const uid_t me = ::geteuid();
    auto ours = [me](const struct stat& info) {
        return S_ISREG(info.st_mode) && info.st_uid == me;
    };
    for (const std::string& name : candidates) {
        // Looked at before it is opened: opening a device may do something.
        struct stat by_name {};
        if (::fstatat(folder, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0 || !ours(by_name))
            continue;
        const int fd = ::openat(folder, name.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat open {};
        // A running save holds its file locked until the file is in place; the name is looked
        // at again once the lock is ours, in case another save's cleaning came first.
        if (::fstat(fd, &open) == 0 && ours(open) && same_file(open, by_name) &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(folder, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_file(open, by_name))
            (void)::unlinkat(folder, name.c_str(), 0);
        ::close(fd);
    }
    ::closedir(listing);  // closes `folder` too
}

}  // namespace tarnwick
