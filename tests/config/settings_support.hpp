#pragma once

// What the settings file tests share: HOME in a fresh folder, another user to save as, and
// the temporary files a save may leave.

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "support/child_report.hpp"
#include "support/temporary_home.hpp"

namespace tarnwick::settings_support {

namespace fs = std::filesystem;

// Makes `p` hold `text`, with the folders above it.
inline void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// In a mount namespace of this process's own, mounts `what` over the file `over`, as a user
// binds a dotfile over the settings file; gives why it could not, or nothing.
inline std::optional<std::string> bind_in_own_namespace(const fs::path& what,
                                                        const fs::path& over) {
    if (::unshare(CLONE_NEWNS) != 0)
        return std::string("no mount namespace: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(what.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return std::string("no bind mount: ") + std::strerror(errno);
    return std::nullopt;
}

// What `p` holds; empty when it cannot be read.
inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Records that hold one value, the rest absent.
inline SavedSettings only_port(std::uint16_t port) {
    SavedSettings s;
    s.port = port;
    return s;
}
inline SavedSettings only_depth(std::size_t depth) {
    SavedSettings s;
    s.depth = depth;
    return s;
}

// Points HOME at a fresh folder for the test and puts it back afterwards.
class SettingsFile : public ::testing::Test {
  protected:
    void SetUp() override {
        temporary_home_.emplace("tarnwick-settings");
        home_ = temporary_home_->path();
        ASSERT_FALSE(home_.empty());
    }
    void TearDown() override {
        // A read-only folder keeps a user who is not root from removing what it holds.
        std::error_code ec;
        fs::permissions(file().parent_path(), fs::perms(0755), ec);
        temporary_home_.reset();
    }
    fs::path file() const { return home_ / ".config" / "pelorin" / "tarnwick-tui.json"; }
    static void write(const fs::path& p, const std::string& text) { write_text(p, text); }
    static std::string read(const fs::path& p) { return read_text(p); }

    std::optional<test::TemporaryHome> temporary_home_;
    fs::path home_;
};

inline constexpr uid_t OTHER_USER = 12345;
inline constexpr gid_t OTHER_GROUP = 12346;

inline std::optional<std::string> become(uid_t uid, gid_t gid) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
        return std::string("cannot become another user: ") + std::strerror(errno);
    return std::nullopt;
}

inline std::optional<std::string> become_other_user() {
    return become(OTHER_USER, OTHER_GROUP);
}

// Gives everything under `top`, `top` included, to that user (links themselves, not what
// they name). False when the system refuses.
inline bool give_away(const fs::path& top, uid_t uid, gid_t gid) {
    if (::lchown(top.c_str(), uid, gid) != 0) return false;
    for (auto& p : fs::recursive_directory_iterator(top))
        if (::lchown(p.path().c_str(), uid, gid) != 0) return false;
    return true;
}

// Whether `name` is that of a save's temporary file: ".tarnwick-tui.json.saving-" and six
// letters or digits.
inline bool is_save_temporary(const std::string& name) {
    const std::string prefix = ".tarnwick-tui.json.saving-";
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
    for (char c : name.substr(prefix.size()))
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

// The names anywhere under `dir` for which `take` holds.
template <class Take>
std::vector<fs::path> names_under(const fs::path& dir, Take take) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::end(it); it.increment(ec))
        if (take(it->path().filename().string())) found.push_back(it->path());
    return found;
}

// What save_settings gave in a forked child: "ok" or the error's message, or why the child
// could not be set up. `prepare` runs in the child first (another user, a mount namespace
// of its own) and gives that reason, or nothing.
inline ChildReport save_in_child(const SavedSettings& s, const ChildPrepare& prepare) {
    return said_by_child(prepare, [&]() -> std::string {
        auto saved = save_settings(s);
        return saved ? "ok" : saved.error().message();
    });
}

inline int mode_of(const fs::path& p) {
    return static_cast<int>(fs::symlink_status(p).permissions()) & 07777;
}

inline ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Temporary files of a save left anywhere under `dir`.
inline std::vector<fs::path> leftovers(const fs::path& dir) {
    return names_under(dir, is_save_temporary);
}

// Files named after the settings file that are no save's temporary file: where no user has
// put a copy, one of these is a save's file under another name.
inline std::vector<fs::path> strays(const fs::path& dir) {
    return names_under(dir, [](const std::string& name) {
        return name.find("tarnwick-tui.json.") != std::string::npos && !is_save_temporary(name);
    });
}

}  // namespace tarnwick::settings_support
