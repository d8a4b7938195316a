// Whether a save may write an existing file is asked in a way every system answers. A
// sandbox that does not know the faccessat2 system call (the seccomp profile of an older
// container runtime) fails it with EPERM instead of ENOSYS, and the C library then does not
// fall back: the check must not take that for a refusal.

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/account_support.hpp"
#include "config/settings_support.hpp"
#include "files/replace.hpp"
#include "support/child_report.hpp"
#include "support/param_case_name.hpp"
#include "support/read_to_end.hpp"
#include "support/syscall_filter.hpp"
#include "support/temporary_home.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using settings_support::inode_of;
using settings_support::read_text;
using settings_support::mode_of;

enum class Saver : bool { User, Root };

struct WriteCheckCase {
    const char* name;
    mode_t mode;
    Saver saver;
    bool hard_link;      // a second name: the file is written in place
    const char* result;  // what the save gives
};

const std::string kOldText = R"({"port": 1})";
const std::string kNewText = R"({"port": 2})";

bool give_away(const fs::path& top) {
    using account_support::kNumericGroup;
    using account_support::kNumericUser;
    const auto give = [](const fs::path& p) {
        return ::lchown(p.c_str(), kNumericUser, kNumericGroup) == 0;
    };
    if (!give(top)) return false;
    for (const auto& entry : fs::recursive_directory_iterator(top))
        if (!give(entry.path())) return false;
    return true;
}

// Fails every access(2) system call with EPERM, the way a filter that does not know a call
// answers it; then makes sure that it took.
std::optional<std::string> refuse_access_calls(const fs::path& file) {
    const auto refused = [](std::uint32_t nr) {
        return std::vector<sock_filter>{
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        };
    };
    std::vector<sock_filter> rules = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (const long nr : {
#ifdef __NR_access
             static_cast<long>(__NR_access),
#endif
             static_cast<long>(__NR_faccessat), static_cast<long>(__NR_faccessat2)}) {
        const auto two = refused(static_cast<std::uint32_t>(nr));
        rules.insert(rules.end(), two.begin(), two.end());
    }
    rules.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    if (auto reason = install_syscall_filter(rules)) return reason;
    if (::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0 || errno != EPERM)
        return std::string("the filter did not refuse faccessat");
    return std::nullopt;
}

class WriteCheck : public ::testing::TestWithParam<WriteCheckCase> {
  protected:
    void SetUp() override {
        home_.emplace("tarnwick-write-check");
        ASSERT_FALSE(home_->path().empty());
    }
    void TearDown() override { home_.reset(); }
    std::optional<test::TemporaryHome> home_;
};

// Under such a filter a file its user may write is saved, by root and by a user alike, and
// one the user may not write is still refused with the error its open gives, keeping its
// text, mode and inode.
TEST_P(WriteCheck, AnswersUnderAFilterThatRefusesAccessCalls) {
    const WriteCheckCase& c = GetParam();
    if (c.saver == Saver::User) {
        if (auto reason = account_support::numeric_account_unavailable()) {
            GTEST_SKIP() << *reason;
        }
    } else if (::geteuid() != 0) {
        GTEST_SKIP() << "not root";
    }
    const fs::path file = home_->settings_file();
    home_->write_settings(kOldText);
    if (c.hard_link) fs::create_hard_link(file, home_->path() / "other-name.json");
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    if (c.saver == Saver::User) {
        ASSERT_TRUE(give_away(home_->path()));
    }
    const ino_t inode = inode_of(file);

    const ChildReport report = said_by_child(
        [&]() -> std::optional<std::string> {
            if (c.saver == Saver::User) {
                if (auto reason = account_support::become_numeric_user("", "", home_->path()))
                    return reason;
            }
            return refuse_access_calls(file);
        },
        [&]() -> std::string {
            auto saved = replace_file_text(file, kNewText);
            return saved ? "ok" : saved.error().message();
        });
    if (report.skip) GTEST_SKIP() << *report.skip;
    EXPECT_EQ(report.said, c.result);
    const bool refused = std::string(c.result) != "ok";
    EXPECT_EQ(read_text(file), refused ? kOldText : kNewText);
    EXPECT_EQ(mode_of(file), static_cast<int>(c.mode));
    if (refused || c.hard_link) {
        EXPECT_EQ(inode_of(file), inode);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Savers, WriteCheck,
    ::testing::Values(WriteCheckCase{"0600 file as root", 0600, Saver::Root, false, "ok"},
                      WriteCheckCase{"0600 file as a user", 0600, Saver::User, false, "ok"},
                      WriteCheckCase{"0600 hard link as a user", 0600, Saver::User, true, "ok"},
                      WriteCheckCase{"0400 file as root", 0400, Saver::Root, false, "ok"},
                      WriteCheckCase{"0400 file as a user", 0400, Saver::User, false,
                                     "Permission denied (os error 13)"},
                      WriteCheckCase{"0400 hard link as a user", 0400, Saver::User, true,
                                     "Permission denied (os error 13)"}),
    [](const auto& info) { return param_case_name(info.index, info.param.name); });

}  // namespace
}  // namespace tarnwick
