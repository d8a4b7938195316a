// The settings file holds the API key: a new file is readable by its owner only, whatever
// the umask, and saving over an existing file never widens its mode.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/settings.hpp"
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

}  // namespace
}  // namespace tarnwick::security
