#pragma once

// The user's small files: reading a configuration file whole, without blocking on a FIFO
// or a device and without reading more than a bound, whatever the path names; and following
// a symbolic link only where no other user can have planted or changed it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "files/lock.hpp"

namespace tarnwick {

enum class SmallFileFailure : std::uint8_t {
    CannotOpen,  // missing, no access, a dangling link: open() failed
    NotRegular,  // a folder, FIFO, socket or device
    TooLarge,    // more than the bound
    ReadFailed,
};

enum class ReadLock : bool {
    None,
    // Shares the file's lock (see lock.hpp) while reading, so that a save writing the file in
    // place is read before it or after it, never halfway. A lock held past the deadline, or a
    // file system without locks, is read as it stands.
    Shared,
};

// The whole content of the regular file at `path` (a symbolic link to one is followed),
// at most `max_bytes` long.
[[nodiscard]] std::expected<std::string, SmallFileFailure> read_small_regular_file(
    const char* path, std::size_t max_bytes, ReadLock lock = ReadLock::None,
    LockDeadline deadline = LockDeadline::after(kLockWait));

[[nodiscard]] std::string_view describe(SmallFileFailure failure);

// Whether users other than us (and root) can change what `folder` holds: it is writable by
// everyone (a sticky one such as /tmp included) or by a group that is not ours alone (see
// is_own_group), or it belongs to another user who is not root. A folder that cannot be
// examined counts as shared.
[[nodiscard]] bool is_shared_folder(const std::filesystem::path& folder);

struct FollowedPath {
    // The end of the chain of links: no link when the call looked (it may not exist). With
    // `shared_link`, the first link of the chain that lies in a shared folder instead.
    std::filesystem::path path;
    bool shared_link = false;
};

// Follows the symbolic links at the last component of `path` hop by hop, as open(2) would,
// but stops at a link in a shared folder: whoever else can write there can point it at any
// file of ours. The error is an errno: ELOOP after 40 links, or that of readlink.
[[nodiscard]] std::expected<FollowedPath, int> follow_own_links(const std::filesystem::path& path);

}  // namespace tarnwick
