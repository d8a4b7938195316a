#pragma once

// The new file of a crash-safe replacement: made in the folder of the file it replaces,
// without a name while it is written where the file system allows, and locked (flock) for as
// long as it is open, so that a save's file left behind by a kill can be told from the file
// of a save that is still running. Its name, ".<file name>.saving-" and six random letters
// or digits, is one that no user gives a copy of the file, so a cleanup can go by it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace tarnwick {

class ReplacementFile {
  public:
    enum class Naming : bool {
        Unnamed,  // O_TMPFILE: a kill before it is put in place leaves nothing
        Named,    // named from the start
    };
    enum class Placement : std::uint8_t {
        Placed,
        Refused,     // the rename failed (a bind-mounted file, for one); the file is gone
        Unlinkable,  // an unnamed file cannot be given a name here; make a named one instead
    };

    // None when the folder takes no new file (or no unnamed one).
    [[nodiscard]] static std::optional<ReplacementFile> create(const std::filesystem::path& target,
                                                               Naming naming);

    ReplacementFile(ReplacementFile&& other) noexcept;
    ReplacementFile& operator=(ReplacementFile&&) = delete;
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    // Removes the name it has not put in place, and closes.
    ~ReplacementFile();

    [[nodiscard]] int fd() const { return fd_; }
    // Renames the file over `target`, which then names it.
    [[nodiscard]] Placement put_in_place(const std::filesystem::path& target);

  private:
    ReplacementFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

    int fd_;
    std::string name_;  // empty while it has none, and once it is in place
};

// Removes the files that earlier replacements of `target` left beside it: only names of the
// form above, in that folder, regular files of this user that no running save holds locked.
// Every other name is the user's, "<file name>.backup" and "<file name>.old123" among them.
void remove_left_replacements(const std::filesystem::path& target);

}  // namespace tarnwick
