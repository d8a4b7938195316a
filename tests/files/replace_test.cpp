// Replacing the text of the user's file, reached as the viewer reaches it: by a settings
// save. Each setup keeps what the file had, and a write that fails keeps the old text.

#include "files/replace.hpp"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <ucontext.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "config/account_support.hpp"
#include "config/settings.hpp"
#include "config/settings_support.hpp"
#include "support/child_report.hpp"
#include "support/param_case_name.hpp"
#include "support/syscall_filter.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace settings_support;

TEST_F(SettingsFile, SaveReplacesAndKeepsTheModeOfAnExistingFile) {
    for (int mode : {0640, 0600, 0400}) {
        write(file(), std::string(4096, ' '));
        fs::permissions(file(), fs::perms(mode));
        if (mode == 0400 && ::geteuid() != 0) {
            // A file its user may not write is refused, not replaced.
            EXPECT_FALSE(save_settings(only_depth(3)));
            EXPECT_EQ(read(file()), std::string(4096, ' '));
            fs::permissions(file(), fs::perms(0600));
            continue;
        }
        ASSERT_TRUE(save_settings(only_depth(3))) << std::oct << mode;
        EXPECT_EQ(read(file()), render_saved_settings(only_depth(3)));
        EXPECT_EQ(static_cast<int>(fs::status(file()).permissions()) & 0777, mode);
        // Nothing is left beside the file.
        EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), {}), 1);
        fs::permissions(file(), fs::perms(0600));
    }
}

// The files of one setup, and what the check needs to know of the file before the save.
struct Scene {
    fs::path home;
    ino_t before = 0;
    fs::path file() const { return home / ".config" / "pelorin" / "tarnwick-tui.json"; }
    fs::path dotfiles() const { return home / "dotfiles"; }
    fs::path dotfile() const { return dotfiles() / "tarnwick-tui.json"; }
};

const std::string kOldText = "{\"port\": 1}";

SavedSettings kept_record() {
    SavedSettings record;
    record.api_key = "secret";
    record.port = 4001;
    return record;
}

struct KeepCase {
    std::string name;
    // Builds the setup; gives a reason to skip it, or nothing.
    std::function<std::optional<std::string>(Scene&)> arrange;
    std::function<std::optional<std::string>(const Scene&)> in_child;
    std::function<void(const Scene&)> check;
};

void plain_file(Scene& scene, int mode) {
    write_text(scene.file(), kOldText);
    fs::permissions(scene.file(), fs::perms(mode));
    scene.before = inode_of(scene.file());
}

void link_to(const Scene& scene, const fs::path& to) {
    write_text(scene.dotfile(), kOldText);
    fs::permissions(scene.dotfile(), fs::perms(0644));
    fs::create_directories(scene.file().parent_path());
    fs::create_symlink(to, scene.file());
}

void link_kept(const Scene& scene) {
    EXPECT_TRUE(fs::is_symlink(scene.file()));
    EXPECT_EQ(read_text(scene.dotfile()), render_saved_settings(kept_record()));
    EXPECT_EQ(mode_of(scene.dotfile()), 0644);
}

// The link is not followed: a new file of the user's own takes its place.
void link_replaced(const Scene& scene) {
    EXPECT_FALSE(fs::is_symlink(scene.file()));
    EXPECT_EQ(read_text(scene.file()), render_saved_settings(kept_record()));
    EXPECT_EQ(mode_of(scene.file()), 0600);
    EXPECT_EQ(read_text(scene.dotfile()), kOldText);
    EXPECT_EQ(mode_of(scene.dotfile()), 0644);
}

std::optional<std::string> bind_dotfile_over_file(const Scene& scene) {
    return bind_in_own_namespace(scene.dotfile(), scene.file());
}

// A folder that takes no new file, with a file the user may write. Root writes in any
// folder: then the save runs as another user, who owns it all.
std::optional<std::string> read_only_folder(const Scene& scene, const std::string& text) {
    write_text(scene.file(), text);
    fs::permissions(scene.file(), fs::perms(0644));
    fs::permissions(scene.file().parent_path(), fs::perms(0555));
    if (::geteuid() == 0 && !give_away(scene.home, OTHER_USER, OTHER_GROUP)) return "chown failed";
    return std::nullopt;
}

std::optional<std::string> as_owner_of_read_only_folder(const Scene&) {
    return ::geteuid() == 0 ? become_other_user() : std::nullopt;
}

std::vector<KeepCase> keep_cases() {
    std::vector<KeepCase> cases = {
        {"plain file, replaced crash-safe",
         [](Scene& scene) -> std::optional<std::string> {
             plain_file(scene, 0640);
             return std::nullopt;
         },
         nullptr,
         [](const Scene& scene) {
             EXPECT_EQ(read_text(scene.file()), render_saved_settings(kept_record()));
             EXPECT_EQ(mode_of(scene.file()), 0640);
             EXPECT_NE(inode_of(scene.file()), scene.before);
         }},
        {"link into a dotfiles folder",
         [](Scene& scene) -> std::optional<std::string> {
             link_to(scene, scene.dotfile());
             return std::nullopt;
         },
         nullptr, link_kept},
        {"relative link",
         [](Scene& scene) -> std::optional<std::string> {
             link_to(scene, "../../dotfiles/tarnwick-tui.json");
             return std::nullopt;
         },
         nullptr, link_kept},
        {"link to a link",
         [](Scene& scene) -> std::optional<std::string> {
             fs::create_directories(scene.home / ".config");
             fs::create_symlink(scene.dotfile(), scene.home / ".config" / "middle");
             link_to(scene, scene.home / ".config" / "middle");
             return std::nullopt;
         },
         nullptr, link_kept},
        {"dangling link makes its target",
         [](Scene& scene) -> std::optional<std::string> {
             fs::create_directories(scene.dotfiles());
             fs::create_directories(scene.file().parent_path());
             fs::create_symlink(scene.dotfiles() / "new.json", scene.file());
             return std::nullopt;
         },
         nullptr,
         [](const Scene& scene) {
             EXPECT_TRUE(fs::is_symlink(scene.file()));
             EXPECT_EQ(read_text(scene.dotfiles() / "new.json"),
                       render_saved_settings(kept_record()));
             EXPECT_EQ(mode_of(scene.dotfiles() / "new.json"), 0600);
         }},
        {"hard link",
         [](Scene& scene) -> std::optional<std::string> {
             plain_file(scene, 0644);
             fs::create_directories(scene.dotfiles());
             fs::create_hard_link(scene.file(), scene.dotfile());
             return std::nullopt;
         },
         nullptr,
         [](const Scene& scene) {
             EXPECT_EQ(read_text(scene.dotfile()), render_saved_settings(kept_record()));
             EXPECT_TRUE(fs::equivalent(scene.file(), scene.dotfile()));
             EXPECT_EQ(fs::hard_link_count(scene.file()), 2u);
         }},
        {"another user's file saved by root",
         [](Scene& scene) -> std::optional<std::string> {
             if (::geteuid() != 0) return "only root can give a file away";
             plain_file(scene, 0640);
             if (::chown(scene.file().c_str(), OTHER_USER, OTHER_GROUP) != 0) return "chown failed";
             return std::nullopt;
         },
         nullptr,
         [](const Scene& scene) {
             struct stat st {};
             ASSERT_EQ(::stat(scene.file().c_str(), &st), 0);
             EXPECT_EQ(st.st_uid, OTHER_USER);
             EXPECT_EQ(st.st_gid, OTHER_GROUP);
             EXPECT_EQ(st.st_mode & 07777, 0640u);
             EXPECT_EQ(read_text(scene.file()), render_saved_settings(kept_record()));
             EXPECT_NE(st.st_ino, scene.before);
         }},
        {"extended attribute",
         [](Scene& scene) -> std::optional<std::string> {
             plain_file(scene, 0600);
             if (::setxattr(scene.file().c_str(), "user.origin", "dotfiles", 8, 0) != 0)
                 return std::string("no user attributes here: ") + std::strerror(errno);
             return std::nullopt;
         },
         nullptr,
         [](const Scene& scene) {
             char value[16] = {};
             EXPECT_EQ(::getxattr(scene.file().c_str(), "user.origin", value, sizeof value), 8);
             EXPECT_STREQ(value, "dotfiles");
             EXPECT_EQ(read_text(scene.file()), render_saved_settings(kept_record()));
         }},
        {"read-only folder with a writable file",
         [](Scene& scene) { return read_only_folder(scene, kOldText); },
         as_owner_of_read_only_folder,
         [](const Scene& scene) {
             EXPECT_EQ(read_text(scene.file()), render_saved_settings(kept_record()));
             EXPECT_EQ(mode_of(scene.file().parent_path()), 0555);
         }},
        {"bind-mounted file",
         [](Scene& scene) -> std::optional<std::string> {
             plain_file(scene, 0600);
             write_text(scene.dotfile(), kOldText);
             return std::nullopt;
         },
         bind_dotfile_over_file,
         [](const Scene& scene) {
             // Written through the mount; outside the namespace, what lies under it is as it was.
             EXPECT_EQ(read_text(scene.dotfile()), render_saved_settings(kept_record()));
             EXPECT_EQ(read_text(scene.file()), kOldText);
         }},
        // Whoever else may write in the folder may have planted the link: it is replaced,
        // and what it points at is left alone.
        {"link in a folder others can write",
         [](Scene& scene) -> std::optional<std::string> {
             link_to(scene, scene.dotfile());
             fs::permissions(scene.file().parent_path(), fs::perms::all | fs::perms::sticky_bit);
             return std::nullopt;
         },
         nullptr, link_replaced},
    };
    // A folder that its group may write is the user's own when no other account is in the
    // group: a numeric user without an entry (a container's --user) with umask 002, say.
    for (const auto& members : account_support::kGroupCases) {
        cases.push_back({std::string("link in a 0775 folder of ") + members.name,
                         [](Scene& scene) -> std::optional<std::string> {
                             if (auto reason = account_support::numeric_account_unavailable())
                                 return reason;
                             link_to(scene, scene.dotfile());
                             fs::permissions(scene.file().parent_path(), fs::perms(0775));
                             if (!give_away(scene.home, account_support::kNumericUser,
                                            account_support::kNumericGroup))
                                 return "chown failed";
                             return std::nullopt;
                         },
                         [&members](const Scene& scene) {
                             return account_support::become_numeric_user(
                                 members.passwd_line, members.group_line, scene.home / "accounts");
                         },
                         members.ours ? link_kept : link_replaced});
    }
    return cases;
}

// Every setup that a plain open-truncate-write saves is saved, and keeps what it had: the
// link stays a link, the owner, group, mode, attributes and other names stay the file's.
// A crash-safe replacement is made where that keeps everything.
class SettingsSetup : public SettingsFile, public ::testing::WithParamInterface<KeepCase> {};

TEST_P(SettingsSetup, SaveKeepsWhatTheFileHad) {
    const KeepCase& c = GetParam();
    Scene scene{home_};
    if (auto reason = c.arrange(scene)) {
        GTEST_SKIP() << *reason;
    }
    std::function<std::optional<std::string>()> prepare;
    if (c.in_child) prepare = [&] { return c.in_child(scene); };
    const ChildReport child = save_in_child(kept_record(), prepare);
    if (child.skip) GTEST_SKIP() << *child.skip;
    const std::string& said = child.said;
    EXPECT_EQ(said, "ok");
    c.check(scene);
    EXPECT_EQ(leftovers(home_), std::vector<fs::path>{});
}

INSTANTIATE_TEST_SUITE_P(Setups, SettingsSetup, ::testing::ValuesIn(keep_cases()),
                         [](const auto& info) {
                             return param_case_name(info.index, info.param.name);
                         });

// How the file that a save cannot write whole stands.
enum class Standing : std::uint8_t {
    New,             // no file yet
    Replaced,        // a plain file, replaced by rename
    HardLink,        // written in place
    ReadOnlyFolder,  // written in place
    BindMount,       // written in place, through the mount
};

std::optional<std::string> arrange_standing(Standing standing, const Scene& scene,
                                            const std::string& old_text) {
    fs::create_directories(scene.file().parent_path());
    switch (standing) {
        case Standing::New:
            return std::nullopt;
        case Standing::Replaced:
            write_text(scene.file(), old_text);
            return std::nullopt;
        case Standing::HardLink:
            write_text(scene.file(), old_text);
            fs::create_hard_link(scene.file(), scene.home / "other-name.json");
            return std::nullopt;
        case Standing::ReadOnlyFolder:
            return read_only_folder(scene, old_text);
        case Standing::BindMount:
            write_text(scene.file(), "{}");
            write_text(scene.dotfile(), old_text);
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> prepare_standing(Standing standing, const Scene& scene) {
    if (standing == Standing::ReadOnlyFolder) return as_owner_of_read_only_folder(scene);
    if (standing == Standing::BindMount) return bind_dotfile_over_file(scene);
    return std::nullopt;
}

// The file the save writes, as this process sees it.
fs::path written_file(Standing standing, const Scene& scene) {
    return standing == Standing::BindMount ? scene.dotfile() : scene.file();
}

// A record whose text is about `size` bytes long.
SavedSettings record_of_size(std::size_t size) {
    SavedSettings record;
    record.host = "gateway.internal.example";
    record.port = 7497;
    record.api_key = "";
    const std::size_t bare = render_saved_settings(record).size();
    record.api_key = std::string(size > bare ? size - bare : 0, 'k');
    return record;
}

struct LimitCase {
    std::string name;
    Standing standing;
    std::string old_text;  // unused for a new file
    SavedSettings record;
    rlim_t limit;
};

const std::string kShortOld = render_saved_settings(record_of_size(300));
const std::string kLongOld = render_saved_settings(record_of_size(1400));

const std::vector<LimitCase>& limit_cases() {
    SavedSettings small;
    small.api_key = std::string(200, 'k');
    static const std::vector<LimitCase> cases = {
        {"new file", Standing::New, "", small, 64},
        {"replaced", Standing::Replaced, kOldText, small, 64},
        {"written in place", Standing::HardLink, kOldText, small, 64},
        {"hard link, limit below the old file", Standing::HardLink, kLongOld, record_of_size(500),
         1024},
        {"hard link, limit below the new text", Standing::HardLink, kShortOld, record_of_size(1400),
         1024},
        {"hard link, limit below both", Standing::HardLink, kLongOld, record_of_size(1500), 1024},
        {"read-only folder, limit below the old file", Standing::ReadOnlyFolder, kLongOld,
         record_of_size(500), 1024},
        {"read-only folder, limit below the new text", Standing::ReadOnlyFolder, kShortOld,
         record_of_size(1400), 1024},
        {"bind-mounted file, limit below the old file", Standing::BindMount, kLongOld,
         record_of_size(500), 1024},
        {"bind-mounted file, limit below the new text", Standing::BindMount, kShortOld,
         record_of_size(1400), 1024},
    };
    return cases;
}

// A file-size limit (as a full quota gives) fails the write: the error is returned, the old
// file stays whole and no temporary file is left, whether the file is replaced or written
// in place, and whether the limit lies below the new text or below the old file alone.
class SettingsSizeLimit : public SettingsFile, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(SettingsSizeLimit, SaveUnderAFileSizeLimitKeepsTheOldFile) {
    const LimitCase& c = GetParam();
    const Scene scene{home_};
    if (auto reason = arrange_standing(c.standing, scene, c.old_text)) {
        GTEST_SKIP() << *reason;
    }
    const ChildReport child = save_in_child(c.record, [&]() -> std::optional<std::string> {
        if (auto reason = prepare_standing(c.standing, scene)) return reason;
        // As the viewer does: the write fails with EFBIG instead of a signal ending the process.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{c.limit, c.limit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("no limit");
        return std::nullopt;
    });
    if (child.skip) GTEST_SKIP() << *child.skip;
    const std::string& said = child.said;
    EXPECT_EQ(said, "File too large (os error 27)");
    const fs::path written = written_file(c.standing, scene);
    if (c.standing == Standing::New) {
        EXPECT_FALSE(fs::exists(written));
    } else {
        EXPECT_EQ(read(written), c.old_text);
        EXPECT_TRUE(parse_saved_settings(read(written)));
    }
    EXPECT_EQ(leftovers(home_), std::vector<fs::path>{});
}

INSTANTIATE_TEST_SUITE_P(Limits, SettingsSizeLimit, ::testing::ValuesIn(limit_cases()),
                         [](const auto& info) {
                             return param_case_name(info.index, info.param.name);
                         });

// A write that fails part-way, as an I/O error or a full disk on a file system that allocates
// as it overwrites stops it: the first bytes of the text reach the file, the rest fails with
// EIO. No file system here fails so on order, so a seccomp filter does: the write of the whole
// text traps into a handler that writes its first part by another system call and says so,
// and the write of the rest fails.
constexpr std::size_t kOldSize = 300;
constexpr std::size_t kNewSize = 1400;  // the length of the padded write
constexpr std::size_t kPartWritten = 1024;

void write_first_part(int, siginfo_t*, void* context) {
    auto* registers = &static_cast<ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
    iovec part{reinterpret_cast<void*>(registers->gregs[REG_RSI]), kPartWritten};
    registers->gregs[REG_RAX] = ::pwritev(static_cast<int>(registers->gregs[REG_RDI]), &part, 1,
                                          static_cast<off_t>(registers->gregs[REG_R10]));
#elif defined(__aarch64__)
    iovec part{reinterpret_cast<void*>(registers->regs[1]), kPartWritten};
    registers->regs[0] = static_cast<unsigned long long>(::pwritev(
        static_cast<int>(registers->regs[0]), &part, 1, static_cast<off_t>(registers->regs[3])));
#else
    (void)registers;
#endif
}

std::optional<std::string> fail_writes_part_way() {
    struct sigaction action {};
    action.sa_sigaction = write_first_part;
    action.sa_flags = SA_SIGINFO;
    if (::sigaction(SIGSYS, &action, nullptr) != 0) return std::string("no SIGSYS handler");
    // pwrite64's third argument is the count; its low half on these little-endian machines.
    return install_syscall_filter({
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pwrite64, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 2 * sizeof(__u64)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNewSize, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNewSize - kPartWritten, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
    });
}

std::string standing_name(Standing standing) {
    switch (standing) {
        case Standing::New:
            return "new_file";
        case Standing::Replaced:
            return "replaced";
        case Standing::HardLink:
            return "hard_link";
        case Standing::ReadOnlyFolder:
            return "read_only_folder";
        case Standing::BindMount:
            return "bind_mounted_file";
    }
    return "unknown";
}

class SettingsPartWrite : public SettingsFile, public ::testing::WithParamInterface<Standing> {};

TEST_P(SettingsPartWrite, AWriteInPlaceThatFailsPartWayPutsTheOldTextBack) {
    const Standing standing = GetParam();
    const Scene scene{home_};
    const std::string old_text = render_saved_settings(record_of_size(kOldSize));
    const SavedSettings record = record_of_size(kNewSize);
    ASSERT_EQ(old_text.size(), kOldSize);
    ASSERT_EQ(render_saved_settings(record).size(), kNewSize);
    if (auto reason = arrange_standing(standing, scene, old_text)) {
        GTEST_SKIP() << *reason;
    }
    const ChildReport child = save_in_child(record, [&]() -> std::optional<std::string> {
        if (auto reason = prepare_standing(standing, scene)) return reason;
        return fail_writes_part_way();
    });
    if (child.skip) GTEST_SKIP() << *child.skip;
    const std::string& said = child.said;
    EXPECT_EQ(said, "Input/output error (os error 5)");
    EXPECT_EQ(read(written_file(standing, scene)), old_text);
}

INSTANTIATE_TEST_SUITE_P(InPlace, SettingsPartWrite,
                         ::testing::Values(Standing::HardLink, Standing::ReadOnlyFolder,
                                           Standing::BindMount),
                         [](const auto& info) { return standing_name(info.param); });

// A full disk fails the save with that error and leaves the old file whole. The disk is a
// small file system of the child's own, mounted where the settings file lies and filled up.
struct FullDiskCase {
    std::string name;
    Standing standing;
};

class SettingsFullDisk : public SettingsFile, public ::testing::WithParamInterface<FullDiskCase> {};

TEST_P(SettingsFullDisk, SaveOnAFullDiskKeepsTheOldFile) {
    const FullDiskCase& c = GetParam();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can mount a file system";
    }
    const Scene scene{home_};
    const fs::path folder = scene.file().parent_path();
    fs::create_directories(folder);
    // Longer than a page, so that it needs pages the full disk does not have.
    const SavedSettings record = record_of_size(6000);
    const auto own_file_system = [&]() -> std::optional<std::string> {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
            return std::string("no file system of our own: ") + std::strerror(errno);
        return std::nullopt;
    };
    const ChildReport child = said_by_child(own_file_system, [&] {
        if (c.standing != Standing::New) write_text(scene.file(), kShortOld);
        // Its other name on the same file system.
        if (c.standing == Standing::HardLink)
            fs::create_hard_link(scene.file(), folder / "other-name.json");
        {
            // Fills what is left, page by page.
            const std::string page(4096, 'f');
            std::ofstream filler(folder / "filler", std::ios::binary);
            for (int i = 0; i < 64 && filler; ++i) filler.write(page.data(), page.size()).flush();
        }
        auto saved = save_settings(record);
        std::string result = saved ? "ok" : saved.error().message();
        if (c.standing != Standing::New && read_text(scene.file()) != kShortOld)
            result += "; the file holds " + read_text(scene.file());
        if (c.standing == Standing::New && fs::exists(scene.file())) result += "; a file was made";
        for (const fs::path& left : leftovers(folder)) result += "; left " + left.string();
        return result;
    });
    if (child.skip) GTEST_SKIP() << *child.skip;
    const std::string& said = child.said;
    EXPECT_EQ(said, "No space left on device (os error 28)");
}

INSTANTIATE_TEST_SUITE_P(
    Standings, SettingsFullDisk,
    ::testing::Values(FullDiskCase{"new file", Standing::New},
                      FullDiskCase{"replaced", Standing::Replaced},
                      FullDiskCase{"hard link, written in place", Standing::HardLink}),
    [](const auto& info) { return param_case_name(info.index, info.param.name); });

TEST_F(SettingsFile, SaveOverAFolderIsAnErrorAndLeavesNothingBehind) {
    fs::create_directories(file());
    ASSERT_FALSE(save_settings(only_port(1)));
    EXPECT_TRUE(fs::is_directory(file()));
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), {}), 1);
}

}  // namespace
}  // namespace tarnwick
