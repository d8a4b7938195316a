#pragma once

// Replacing the text of one of the user's small files (a settings file): crash-safe where
// that keeps everything the old file had, in place where it cannot.

#include <filesystem>
#include <string_view>

#include "core/error.hpp"
#include "files/lock.hpp"

namespace tarnwick {

// Makes the file at `path` hold `text`. A link is followed to the file it names, as opening
// the path would, unless it lies where other users can write: such a link is replaced, never
// followed. Where nothing would be lost, a new file takes the old one's owner, group and
// mode and is renamed over it; a hard link, a file with attributes, a bind mount, a folder
// that takes no new file, an owner the new file cannot be given, a FIFO or a device is
// written as it stands. A file this creates is readable and writable by its owner only. An
// existing file that this process may not write is refused with the error its open would
// give, and stays as it was. A write in place waits for the file's lock until `deadline` and
// fails with EWOULDBLOCK when it is still held then.
Result<void> replace_file_text(const std::filesystem::path& path, std::string_view text,
                               LockDeadline deadline = LockDeadline::after(kLockWait));

}  // namespace tarnwick
