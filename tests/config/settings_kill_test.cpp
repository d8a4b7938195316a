// A save cut short by a kill, and two saves at once, on every path a save takes: the file
// always loads to one of the records whole, and at most the one temporary file of the save
// that was cut short is left, until the next save.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.hpp"
#include "config/settings_support.hpp"
#include "support/read_to_end.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace settings_support;
using Clock = std::chrono::steady_clock;

// Rounds for each path: kills in the first test, pairs of simultaneous saves in the second.
constexpr int kKillRounds = 300;
constexpr int kConcurrentRounds = 100;
// Saves timed to spread the kills over a few of them.
constexpr int kTimedSaves = 10;
// A child that has not said it is ready by then is broken.
constexpr int kReadyWaitMs = 30000;

// The record the file starts with; the tests switch between it and long_record, so a save that is
// cut short would load as neither.
SavedSettings short_record() {
    SavedSettings s;
    s.host = "127.0.0.1";
    s.port = 4001;
    s.protocol = "direct";
    return s;
}

// Longer than the short one, and still within a page.
SavedSettings long_record() {
    return SavedSettings{"gateway.internal.example",
                         7497,
                         std::string(900, 'k'),
                         "quic",
                         "wss://relay.example/api/ws/l2?x=" + std::string(200, 'r'),
                         "quic://relay.example:4433",
                         25,
                         "quic://tunnel.example:4434",
                         "10.0.0.7"};
}

// A saving child: `prepare` first (another user, a mount namespace), then `body`. It says
// "r" on `said` once prepared, or "skip: " and why it could not be.
struct Child {
    // pid is -1 when the pipe could not be made; said is the read end of the pipe the child
    // reports on.
    pid_t pid = -1;
    int said = -1;
};

Child start_child(const std::function<std::optional<std::string>()>& prepare,
                  const std::function<void(int said)>& body) {
    int pipe_fds[2];
    // Without a pipe, no child is forked and both fields stay -1.
    if (::pipe(pipe_fds) != 0) return {};
    const pid_t pid = ::fork();
    // In the child, the read end is closed, so the parent sees end of file once the child's write
    // end goes.
    if (pid == 0) {
        ::close(pipe_fds[0]);
        // A null prepare means there is nothing to do before the body.
        if (auto reason = prepare ? prepare() : std::nullopt) {
            const std::string text = "skip: " + *reason;
            (void)!::write(pipe_fds[1], text.data(), text.size());
            ::_exit(0);
        }
        (void)!::write(pipe_fds[1], "r", 1);
        // The body gets the write end for its own report. The _exit that follows skips atexit
        // handlers and the stdio buffers inherited from the test process.
        body(pipe_fds[1]);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    // The parent closes its write end, so its reads end when the child's copy closes, and keeps
    // the read end.
    return {pid, pipe_fds[0]};
}

// "r" once the child is prepared, "skip: ..." when it could not be, or "" when it ended or
// hung before either.
std::string wait_ready(const Child& child) {
    // Waits up to kReadyWaitMs for the first byte.
    pollfd p{child.said, POLLIN, 0};
    char first = 0;
    // A timeout, or a zero-byte read because the child exited, gives "".
    if (::poll(&p, 1, kReadyWaitMs) != 1 || ::read(child.said, &first, 1) != 1) return "";
    if (first == 'r') return "r";
    // Any other first byte starts a skip report: that byte plus everything the child wrote before
    // it exited.
    return first + read_to_end(child.said);
}

int end_child(Child& child, bool kill) {
    // SIGKILL cannot be caught, so the save stops wherever it is.
    if (kill) ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.said);
    // Returns the wait status; the pipe is closed either way.
    return status;
}

// Makes this process's file systems look as if they had no unnamed files (O_TMPFILE), as
// some have not: open() with it fails with EOPNOTSUPP.
std::optional<std::string> refuse_unnamed_files() {
#if defined(__x86_64__)
    // The filter checks the architecture, because syscall numbers differ between ABIs.
    constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
    return std::string("no seccomp filter written for this machine");
#endif
#if defined(__x86_64__) || defined(__aarch64__)
    // The flags are openat's third argument; its low half on these little-endian machines.
    // The kernel's own bit: the C library's O_TMPFILE and __O_TMPFILE include O_DIRECTORY.
    constexpr std::uint32_t kUnnamedFileBit = 020000000;
    // If the architecture is not kArch, allow. Otherwise load the syscall number; any syscall but
    // openat jumps three ahead to allow. For openat, load the low 32 bits of the flags argument;
    // if kUnnamedFileBit is set, fail with EOPNOTSUPP, otherwise allow.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 2 * sizeof(__u64)),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kUnnamedFileBit, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    // PR_SET_NO_NEW_PRIVS lets a process without CAP_SYS_ADMIN install the filter. The filter
    // stays for the life of the process and its children, so it is only ever used as a child's
    // prepare.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
        return std::string("no seccomp filter: ") + std::strerror(errno);
    return std::nullopt;
#endif
}

// One way the settings file can be set up. in_child runs in every saving child before its saves,
// and nullptr means nothing to run.
struct Path {
    std::string name;
    // Builds the setup around a file that holds `text`; gives a reason to skip, or nothing.
    std::function<std::optional<std::string>(const std::string& text)> arrange;
    std::function<std::optional<std::string>()> in_child;
    // The file whose text the save changes, as this process sees it.
    std::function<fs::path()> watched;
    // What the setup must still have after the saves.
    std::function<void()> check;
};

class SettingsKill : public SettingsFile {
  protected:
    // A second path under home_, used as the other name of the hard link and as the bind-mount
    // source.
    fs::path dotfile() const { return home_ / "dotfiles" / "tarnwick-tui.json"; }

    std::vector<Path> paths() {
        // root matters only for the read-only folder path.
        const bool root = ::geteuid() == 0;
        return {
            {"plain file, replaced by rename",
             [this](const std::string& text) -> std::optional<std::string> {
                 // Both plain-file rows start from the same file; the second row refuses unnamed
                 // files in the child, so its saves need a named temporary file.
                 write(file(), text);
                 return std::nullopt;
             },
             nullptr, [this] { return file(); }, [] {}},
            {"plain file, replaced by rename from a named temporary file",
             [this](const std::string& text) -> std::optional<std::string> {
                 write(file(), text);
                 return std::nullopt;
             },
             refuse_unnamed_files, [this] { return file(); }, [] {}},
            {"extended attribute",
             [this](const std::string& text) -> std::optional<std::string> {
                 write(file(), text);
                 // Fails on file systems without user attributes, which skips the path; the check
                 // wants the attribute still there after all the saves.
                 if (::setxattr(file().c_str(), "user.origin", "dotfiles", 8, 0) != 0)
                     return std::string("no user attributes here: ") + std::strerror(errno);
                 return std::nullopt;
             },
             nullptr, [this] { return file(); },
             [this] {
                 char value[16] = {};
                 EXPECT_EQ(::getxattr(file().c_str(), "user.origin", value, sizeof value), 8);
                 EXPECT_STREQ(value, "dotfiles");
             }},
            {"hard link",
             [this](const std::string& text) -> std::optional<std::string> {
                 write(file(), text);
                 fs::create_directories(dotfile().parent_path());
                 // Two names for one file. The check requires that they still share it with a link
                 // count of 2, which a save that renamed a new file over file() would break.
                 fs::create_hard_link(file(), dotfile());
                 return std::nullopt;
             },
             nullptr, [this] { return file(); },
             [this] {
                 EXPECT_TRUE(fs::equivalent(file(), dotfile()));
                 EXPECT_EQ(fs::hard_link_count(file()), 2u);
             }},
            {"bind-mounted file",
             [this](const std::string& text) -> std::optional<std::string> {
                 // file() holds "{}" and the record goes in dotfile; the check wants "{}" still in
                 // file() as this process sees it.
                 write(file(), "{}");
                 write(dotfile(), text);
                 return std::nullopt;
             },
             [this]() -> std::optional<std::string> {
                 // Each child gets its own mount namespace. Making / private recursively keeps the
                 // bind mount of dotfile over file() from reaching this process, which watches
                 // dotfile for the saves' changes.
                 if (::unshare(CLONE_NEWNS) != 0)
                     return std::string("no mount namespace: ") + std::strerror(errno);
                 if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                     ::mount(dotfile().c_str(), file().c_str(), nullptr, MS_BIND, nullptr) != 0)
                     return std::string("no bind mount: ") + std::strerror(errno);
                 return std::nullopt;
             },
             [this] { return dotfile(); }, [this] { EXPECT_EQ(read(file()), "{}"); }},
            {"read-only folder with a writable file",
             [this, root](const std::string& text) -> std::optional<std::string> {
                 write(file(), text);
                 fs::permissions(file(), fs::perms(0644));
                 // With the folder at 0555, a non-root owner cannot add a name in it, so no new
                 // file can be renamed in; the check confirms the mode is left alone.
                 fs::permissions(file().parent_path(), fs::perms(0555));
                 // Root writes in any folder: the saves run as another user, who owns it all.
                 if (root && !give_away(home_, OTHER_USER, OTHER_GROUP)) return "chown failed";
                 return std::nullopt;
             },
             [root] { return root ? become_other_user() : std::nullopt; },
             [this] { return file(); },
             [this] {
                 EXPECT_EQ(static_cast<int>(fs::status(file().parent_path()).permissions()), 0555);
             }},
        };
    }

    // Rebuilds HOME for the next path.
    void reset() {
        std::error_code ec;
        // The folder is made writable again first, because a non-root user cannot delete entries
        // from a 0555 folder.
        fs::permissions(file().parent_path(), fs::perms(0755), ec);
        fs::remove_all(home_, ec);
        fs::create_directory(home_);
    }

    // The record the watched file loads to; none when it is neither of the two.
    std::optional<SavedSettings> loaded(const Path& path) {
        // Anything that does not parse to one of the two records whole gives nullopt.
        auto record = parse_saved_settings(read(path.watched()));
        if (record == short_record() || record == long_record()) return record;
        return std::nullopt;
    }
};

// Saves the two records by turns, starting with the one that the file does not hold.
void save_by_turns(const SavedSettings& first, const SavedSettings& second) {
    // Never returns; the loop ends only when the parent kills the child. Starting with the record
    // the file does not hold makes the very first save change the file.
    for (;;) {
        (void)save_settings(first);
        (void)save_settings(second);
    }
}

TEST_F(SettingsKill, AKillAtAnyMomentLeavesOneRecordWholeAndOneTemporaryFileAtMost) {
    std::random_device seed_source;
    // The seed is printed so that a failing run's kill moments can be replayed.
    const unsigned seed = seed_source();
    std::mt19937 random(seed);
    std::cout << "kill moments from seed " << seed << "\n";
    for (const Path& path : paths()) {
        SCOPED_TRACE(path.name);
        // A path whose setup fails is skipped, and home_ is rebuilt for the next path.
        if (auto reason = path.arrange(render_saved_settings(short_record()))) {
            std::cout << "skipped \"" << path.name << "\": " << *reason << "\n";
            reset();
            continue;
        }
        // A few whole saves, timed: the kills fall within the first three saves or so.
        Child timed = start_child(path.in_child, [](int said) {
            // The timed child reports the total microseconds of kTimedSaves alternating saves, or
            // "failed" if any save returned false.
            const auto start = Clock::now();
            bool ok = true;
            for (int i = 0; i < kTimedSaves; ++i)
                ok = save_settings(i % 2 == 0 ? long_record() : short_record()) && ok;
            const auto took =
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
            const std::string text = ok ? std::to_string(took.count()) : "failed";
            (void)!::write(said, text.data(), text.size());
        });
        const std::string word = wait_ready(timed);
        if (word.starts_with("skip: ")) {
            std::cout << "skipped \"" << path.name << "\": " << word.substr(6) << "\n";
            end_child(timed, false);
            reset();
            continue;
        }
        ASSERT_EQ(word, "r");
        const std::string timing = read_to_end(timed.said);
        end_child(timed, false);
        ASSERT_NE(timing, "failed");
        ASSERT_FALSE(timing.empty());
        // For example, 6000 us over 10 saves gives 600 us a save, so kills land 0 to 1800 us after
        // ready. The max with 1 keeps the range non-empty when saves take under a microsecond
        // each.
        const long per_save = std::max(1L, std::stol(timing) / kTimedSaves);
        std::uniform_int_distribution<long> moment(0, 3 * per_save);

        int bad = 0;
        std::size_t most_left = 0;
        for (int round = 0; round < kKillRounds; ++round) {
            // The file must hold one whole record before each round; the saver starts with the
            // other record, so a kill can land while the file is changing.
            const auto before = loaded(path);
            ASSERT_TRUE(before);
            const SavedSettings other = *before == short_record() ? long_record() : short_record();
            // Each round forks a fresh saver that runs the path's in_child first.
            Child saver = start_child(path.in_child, [&](int) { save_by_turns(other, *before); });
            ASSERT_EQ(wait_ready(saver), "r");
            // The sleep starts after the ready byte, which the child wrote before its first save.
            std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
            end_child(saver, true);
            if (!loaded(path)) {
                ++bad;
                // Put a record back so that the rounds go on.
                ADD_FAILURE() << "round " << round << " left " << read(path.watched());
                // Written with a plain truncating stream, not through the code under test.
                std::ofstream(path.watched(), std::ios::binary | std::ios::trunc)
                    << render_saved_settings(short_record());
            }
            // Counted after every kill; the largest count must stay at most 1.
            most_left = std::max(most_left, leftovers(home_).size());
        }
        EXPECT_EQ(bad, 0);
        EXPECT_LE(most_left, 1u);

        // One whole save removes what the kills left.
        Child last = start_child(path.in_child, [](int said) {
            const std::string text = save_settings(long_record()) ? "ok" : "failed";
            (void)!::write(said, text.data(), text.size());
        });
        // One save that runs to the end must leave the long record, no leftover files, and the
        // path's own check passing.
        EXPECT_EQ(wait_ready(last), "r");
        const std::string said = read_to_end(last.said);
        end_child(last, false);
        EXPECT_EQ(said, "ok");
        EXPECT_EQ(loaded(path), long_record());
        EXPECT_EQ(leftovers(home_), std::vector<fs::path>{});
        path.check();
        std::cout << "\"" << path.name << "\": " << kKillRounds << " kills, about " << per_save
                  << " us a save, at most " << most_left << " temporary file left\n";
        reset();
    }
}

TEST_F(SettingsKill, TwoSavesAtOnceLeaveOneRecordWhole) {
    for (const Path& path : paths()) {
        SCOPED_TRACE(path.name);
        if (auto reason = path.arrange(render_saved_settings(short_record()))) {
            std::cout << "skipped \"" << path.name << "\": " << *reason << "\n";
            reset();
            continue;
        }
        int bad = 0;
        bool skipped = false;
        for (int round = 0; round < kConcurrentRounds && !skipped; ++round) {
            // Both children block reading go; once every write end is closed, both see end of file
            // at the same moment and save together.
            int go[2];
            ASSERT_EQ(::pipe(go), 0);
            std::vector<Child> savers;
            for (const SavedSettings& record : {short_record(), long_record()}) {
                // Each child first closes its copy of go's write end, or its own read would never
                // see end of file.
                savers.push_back(start_child(path.in_child, [&, record](int said) {
                    ::close(go[1]);
                    char byte;
                    (void)!::read(go[0], &byte, 1);  // until the parent lets both go
                    const std::string text = save_settings(record) ? "ok" : "failed";
                    (void)!::write(said, text.data(), text.size());
                }));
            }
            ::close(go[0]);
            std::vector<std::string> ready;
            // Both children must be prepared before the parent closes its write end and releases
            // them.
            for (const Child& saver : savers) ready.push_back(wait_ready(saver));
            ::close(go[1]);
            for (Child& saver : savers) {
                const std::string said = read_to_end(saver.said);
                end_child(saver, false);
                // Reports are not checked once the first child reported a skip; both children run
                // the same prepare.
                if (ready.front().starts_with("skip: ")) continue;
                EXPECT_EQ(said, "ok") << "round " << round;
            }
            if (ready.front().starts_with("skip: ")) {
                std::cout << "skipped \"" << path.name << "\": " << ready.front().substr(6) << "\n";
                skipped = true;
                break;
            }
            ASSERT_EQ(ready, (std::vector<std::string>{"r", "r"}));
            // After both saves, the file must load to one of the two records whole.
            if (!loaded(path)) {
                ++bad;
                ADD_FAILURE() << "round " << round << " left " << read(path.watched());
                std::ofstream(path.watched(), std::ios::binary | std::ios::trunc)
                    << render_saved_settings(short_record());
            }
        }
        EXPECT_EQ(bad, 0);
        // Leftovers and the path's check are tested only when the rounds actually ran.
        if (!skipped) {
            EXPECT_EQ(leftovers(home_), std::vector<fs::path>{});
            path.check();
        }
        reset();
    }
}

// Only what a save of this program left: its names, in the file's folder, regular files of
// this user that no running save holds.
TEST_F(SettingsFile, ASaveRemovesOnlyTheFilesEarlierSavesLeft) {
    const fs::path folder = file().parent_path();
    fs::create_directories(folder);
    write(file(), render_saved_settings(short_record()));
    const fs::path victim = home_ / "victim";
    write(victim, "keep me");
    int held = -1;
    // Each entry has a path, how to make it, and whether the save must remove it.
    struct Planted {
        fs::path path;
        std::function<std::optional<std::string>(const fs::path&)> make;
        bool removed;
    };
    auto plain = [](const fs::path& p) -> std::optional<std::string> {
        write(p, render_saved_settings(long_record()));
        return std::nullopt;
    };
    // Only the first two are an earlier save's leftovers: this file's name, a dot and six letters
    // or digits, a regular unlocked file of this user in the file's folder. Shrt1 has 5
    // characters, TooLong 7, and Bad-01 a dash. Left02 has another base name and Left03 is in
    // another folder. Link01, Dir001 and Fifo01 are not regular files, Othr01 has another owner,
    // and Held01 is locked.
    const std::vector<Planted> planted = {
        {folder / "tarnwick-tui.json.Left01", plain, true},
        {folder / "tarnwick-tui.json.x9Zq0A", plain, true},
        {folder / "tarnwick-tui.json.Held01",
         [&](const fs::path& p) -> std::optional<std::string> {
             plain(p);
             // The descriptor stays open, so the exclusive lock holds until the end of the test.
             held = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
             if (held < 0 || ::flock(held, LOCK_EX) != 0) return "no lock";
             return std::nullopt;
         },
         false},
        {folder / "tarnwick-tui.json.Shrt1", plain, false},
        {folder / "tarnwick-tui.json.TooLong", plain, false},
        {folder / "tarnwick-tui.json.Bad-01", plain, false},
        {folder / "other.json.Left02", plain, false},
        {home_ / ".config" / "tarnwick-tui.json.Left03", plain, false},
        {folder / "tarnwick-tui.json.Link01",
         [&](const fs::path& p) -> std::optional<std::string> {
             fs::create_symlink(victim, p);
             return std::nullopt;
         },
         false},
        {folder / "tarnwick-tui.json.Dir001",
         [](const fs::path& p) -> std::optional<std::string> {
             fs::create_directory(p);
             return std::nullopt;
         },
         false},
        {folder / "tarnwick-tui.json.Fifo01",
         [](const fs::path& p) -> std::optional<std::string> {
             if (::mkfifo(p.c_str(), 0600) != 0) return "no FIFO";
             return std::nullopt;
         },
         false},
        {folder / "tarnwick-tui.json.Othr01",
         [&](const fs::path& p) -> std::optional<std::string> {
             // Only root can change a file's owner to another user.
             if (::geteuid() != 0) return "only root can give a file away";
             plain(p);
             if (::chown(p.c_str(), OTHER_USER, OTHER_GROUP) != 0) return "chown failed";
             return std::nullopt;
         },
         false},
    };
    std::vector<bool> made;
    for (const auto& p : planted) {
        auto reason = p.make(p.path);
        if (reason) std::cout << "skipped " << p.path.filename() << ": " << *reason << "\n";
        // made records which entries exist, so skipped entries are not checked.
        made.push_back(!reason);
    }
    ASSERT_TRUE(save_settings(long_record()));
    EXPECT_EQ(load_saved_settings(), long_record());
    for (std::size_t i = 0; i < planted.size(); ++i) {
        if (!made[i]) continue;
        // symlink_status checks a link itself, not its target; the victim the link points at must
        // survive too.
        EXPECT_EQ(fs::exists(fs::symlink_status(planted[i].path)), !planted[i].removed)
            << planted[i].path;
    }
    EXPECT_EQ(read(victim), "keep me");
    // Closing the descriptor releases the lock.
    if (held >= 0) ::close(held);
}

}  // namespace
}  // namespace tarnwick
