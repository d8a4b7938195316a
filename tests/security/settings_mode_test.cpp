// The settings file holds the API key: a new file is readable by its owner only, whatever
// the umask, and saving over an existing file never widens its mode. A file its user made
// read-only stays as it is.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/account_support.hpp"
#include "config/settings.hpp"
#include "config/settings_support.hpp"
#include "support/param_case_name.hpp"
#include "support/temporary_home.hpp"

namespace tarnwick::security {
namespace {

namespace fs = std::filesystem;

struct ModeCase {
    const char* name;
    mode_t umask;
    std::optional<mode_t> existing;  // mode of a file already there
    mode_t expected;
};

class SettingsFileMode : public ::testing::TestWithParam<ModeCase> {
  protected:
    void SetUp() override {
        temporary_home_.emplace("tarnwick-mode");
        ASSERT_FALSE(temporary_home_->path().empty());
        saved_umask_ = ::umask(GetParam().umask);
    }
    void TearDown() override {
        ::umask(saved_umask_);
        temporary_home_.reset();
    }
    std::optional<test::TemporaryHome> temporary_home_;
    mode_t saved_umask_ = 022;
};

TEST_P(SettingsFileMode, IsOwnerOnlyWhenNewAndNeverWidened) {
    const auto& c = GetParam();
    const auto path = settings_path();
    ASSERT_TRUE(path);
    if (c.existing) {
        fs::create_directories(path->parent_path());
        std::ofstream(*path) << "{}";
        ASSERT_EQ(::chmod(path->c_str(), *c.existing), 0);
    }
    SavedSettings s;
    s.api_key = "secret-key";
    ASSERT_TRUE(save_settings(s));
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected);
    EXPECT_EQ(load_saved_settings(), s);
}

INSTANTIATE_TEST_SUITE_P(Modes, SettingsFileMode,
                         ::testing::Values(ModeCase{"new_umask_000", 0, std::nullopt, 0600},
                                           ModeCase{"new_umask_077", 077, std::nullopt, 0600},
                                           ModeCase{"existing_0600_umask_000", 0, 0600, 0600},
                                           ModeCase{"existing_0620_umask_000", 0, 0620, 0620}),
                         [](const auto& info) { return std::string(info.param.name); });

enum class Saver : bool { User, Root };
enum class Standing : std::uint8_t {
    Plain,
    Link,        // into a dotfiles folder, followed
    SharedLink,  // in a folder others can write: replaced by a new file, never followed
    HardLink,
};

struct ReadOnlyCase {
    const char* name;
    mode_t mode;
    Saver saver;
    Standing standing;
    bool refused;
};

class ReadOnlySettingsFile : public ::testing::TestWithParam<ReadOnlyCase> {
  protected:
    void SetUp() override {
        temporary_home_.emplace("tarnwick-read-only");
        ASSERT_FALSE(temporary_home_->path().empty());
    }
    void TearDown() override { temporary_home_.reset(); }
    std::optional<test::TemporaryHome> temporary_home_;
};

// A save opens the file for writing, and a user may not open a file of mode 0400 or 0444 so:
// the save fails with that error, and the file keeps its text, mode and inode. Root may, and
// saves; so does the user where the mode lets the owner write.
TEST_P(ReadOnlySettingsFile, IsRefusedAsItsOpenWouldBe) {
    const auto& c = GetParam();
    if (c.saver == Saver::User) {
        if (auto reason = account_support::numeric_account_unavailable()) {
            GTEST_SKIP() << *reason;
        }
    } else if (::geteuid() != 0) {
        GTEST_SKIP() << "not root";
    }
    const fs::path home = temporary_home_->path();
    const fs::path link = temporary_home_->settings_file();
    const bool linked = c.standing == Standing::Link || c.standing == Standing::SharedLink;
    const fs::path file = linked ? home / "dotfiles" / "tarnwick-tui.json" : link;
    const std::string old_text = "{\"port\": 1}";
    settings_support::write_text(file, old_text);
    if (linked) {
        fs::create_directories(link.parent_path());
        fs::create_symlink(file, link);
    }
    if (c.standing == Standing::SharedLink)
        fs::permissions(link.parent_path(), fs::perms::all | fs::perms::sticky_bit);
    if (c.standing == Standing::HardLink) fs::create_hard_link(file, home / "other-name.json");
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    if (c.saver == Saver::User) {
        ASSERT_TRUE(settings_support::give_away(home, account_support::kNumericUser,
                                                account_support::kNumericGroup));
    }
    const ino_t inode = settings_support::inode_of(file);

    SavedSettings s;
    s.api_key = "secret-key";
    const ChildReport child =
        settings_support::save_in_child(s, [&]() -> std::optional<std::string> {
            if (c.saver == Saver::Root) return std::nullopt;
            return account_support::become_numeric_user("", "", home / "accounts");
        });
    if (child.skip) GTEST_SKIP() << *child.skip;
    const std::string& said = child.said;
    EXPECT_EQ(said, c.refused ? "Permission denied (os error 13)" : "ok");
    if (c.standing == Standing::SharedLink) {
        // The link is not the user's file: a new one takes its place, and the file it named
        // is neither looked at nor changed.
        EXPECT_FALSE(fs::is_symlink(link));
        EXPECT_EQ(settings_support::read_text(link), render_saved_settings(s));
        EXPECT_EQ(settings_support::mode_of(link), 0600);
        EXPECT_EQ(settings_support::read_text(file), old_text);
        EXPECT_EQ(settings_support::mode_of(file), static_cast<int>(c.mode));
        EXPECT_EQ(settings_support::inode_of(file), inode);
        return;
    }
    EXPECT_EQ(settings_support::read_text(file), c.refused ? old_text : render_saved_settings(s));
    EXPECT_EQ(settings_support::mode_of(file), static_cast<int>(c.mode));
    if (c.refused || c.standing == Standing::HardLink) {
        EXPECT_EQ(settings_support::inode_of(file), inode);
    }
    if (c.standing == Standing::Link) {
        EXPECT_TRUE(fs::is_symlink(link));
    }
    EXPECT_EQ(settings_support::leftovers(home), std::vector<fs::path>{});
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ReadOnlySettingsFile,
    ::testing::Values(
        ReadOnlyCase{"0400 plain file as a user", 0400, Saver::User, Standing::Plain, true},
        ReadOnlyCase{"0444 plain file as a user", 0444, Saver::User, Standing::Plain, true},
        ReadOnlyCase{"0444 linked dotfile as a user", 0444, Saver::User, Standing::Link, true},
        ReadOnlyCase{"0400 hard link as a user", 0400, Saver::User, Standing::HardLink, true},
        ReadOnlyCase{"0444 dotfile behind a link in a shared folder as a user", 0444, Saver::User,
                     Standing::SharedLink, false},
        ReadOnlyCase{"0600 plain file as a user", 0600, Saver::User, Standing::Plain, false},
        ReadOnlyCase{"0600 linked dotfile as a user", 0600, Saver::User, Standing::Link, false},
        ReadOnlyCase{"0400 plain file as root", 0400, Saver::Root, Standing::Plain, false},
        ReadOnlyCase{"0444 linked dotfile as root", 0444, Saver::Root, Standing::Link, false},
        ReadOnlyCase{"0444 hard link as root", 0444, Saver::Root, Standing::HardLink, false}),
    [](const auto& info) { return param_case_name(info.index, info.param.name); });

}  // namespace
}  // namespace tarnwick::security
