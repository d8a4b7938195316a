// A save cut short by a kill, two saves at once, and loads beside saves, on every path a save
// takes: the file always loads to one of the records whole, and at most the one temporary
// file of the save that was cut short is left, until the next save. Beside them, what the
// cleanup of those files may and may not remove.

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.hpp"
#include "config/settings_support.hpp"
#include "support/child_report.hpp"
#include "support/param_case_name.hpp"
#include "support/syscall_filter.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace settings_support;
using Clock = std::chrono::steady_clock;

constexpr int kKillRounds = 300;
constexpr int kConcurrentRounds = 100;
// How long other viewers load beside the saves, on each path, and how many.
constexpr auto kLoadTime = std::chrono::seconds(4);
constexpr int kLoaders = 2;
// Saves timed to spread the kills over a few of them.
constexpr int kTimedSaves = 10;
// A child that has not said it is ready by then is broken.
constexpr int kReadyWaitMs = 30000;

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
                         std::string(3500, 'k'),
                         "quic",
                         "wss://relay.example/api/ws/l2?x=" + std::string(200, 'r'),
                         "quic://relay.example:4433",
                         25,
                         "quic://tunnel.example:4434",
                         "10.0.0.7"};
}

// A saving child: `prepare` first (another user, a mount namespace), then its body.
using Child = ReportingChild;

ChildStart wait_ready(const Child& child) {
    return wait_started(child, std::chrono::milliseconds(kReadyWaitMs));
}

// Makes this process's file systems look as if they had no unnamed files (O_TMPFILE), as
// some have not: open() with it fails with EOPNOTSUPP.
std::optional<std::string> refuse_unnamed_files() {
    // The flags are openat's third argument; its low half on these little-endian machines.
    // The kernel's own bit: the C library's O_TMPFILE and __O_TMPFILE include O_DIRECTORY.
    constexpr std::uint32_t kUnnamedFileBit = 020000000;
    return install_syscall_filter({
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 2 * sizeof(__u64)),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kUnnamedFileBit, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    });
}

// Where the files of one test lie.
struct Layout {
    fs::path home;
    fs::path file() const { return home / ".config" / "pelorin" / "tarnwick-tui.json"; }
    fs::path dotfile() const { return home / "dotfiles" / "tarnwick-tui.json"; }
};

struct Path {
    std::string name;
    // Builds the setup around a file that holds `text`; gives a reason to skip, or nothing.
    std::function<std::optional<std::string>(const Layout&, const std::string& text)> arrange;
    // Runs first in every child that saves or loads; none when nothing is to be done.
    std::function<std::optional<std::string>(const Layout&)> in_child;
    // The file whose text the save changes, as this process sees it.
    std::function<fs::path(const Layout&)> watched;
    // What the setup must still have after the saves.
    std::function<void(const Layout&)> check;
};

fs::path the_file(const Layout& at) {
    return at.file();
}

void nothing_more(const Layout&) {}

std::optional<std::string> plain_file(const Layout& at, const std::string& text) {
    write_text(at.file(), text);
    return std::nullopt;
}

std::optional<std::string> bind_dotfile_over_file(const Layout& at) {
    return bind_in_own_namespace(at.dotfile(), at.file());
}

const std::vector<Path>& save_paths() {
    static const std::vector<Path> paths = {
        {"plain file, replaced by rename", plain_file, nullptr, the_file, nothing_more},
        {"plain file, replaced by rename from a named temporary file", plain_file,
         [](const Layout&) { return refuse_unnamed_files(); }, the_file, nothing_more},
        {"extended attribute",
         [](const Layout& at, const std::string& text) -> std::optional<std::string> {
             write_text(at.file(), text);
             if (::setxattr(at.file().c_str(), "user.origin", "dotfiles", 8, 0) != 0)
                 return std::string("no user attributes here: ") + std::strerror(errno);
             return std::nullopt;
         },
         nullptr, the_file,
         [](const Layout& at) {
             char value[16] = {};
             EXPECT_EQ(::getxattr(at.file().c_str(), "user.origin", value, sizeof value), 8);
             EXPECT_STREQ(value, "dotfiles");
         }},
        {"hard link",
         [](const Layout& at, const std::string& text) -> std::optional<std::string> {
             write_text(at.file(), text);
             fs::create_directories(at.dotfile().parent_path());
             fs::create_hard_link(at.file(), at.dotfile());
             return std::nullopt;
         },
         nullptr, the_file,
         [](const Layout& at) {
             EXPECT_TRUE(fs::equivalent(at.file(), at.dotfile()));
             EXPECT_EQ(fs::hard_link_count(at.file()), 2u);
         }},
        {"bind-mounted file",
         [](const Layout& at, const std::string& text) -> std::optional<std::string> {
             write_text(at.file(), "{}");
             write_text(at.dotfile(), text);
             return std::nullopt;
         },
         bind_dotfile_over_file, [](const Layout& at) { return at.dotfile(); },
         [](const Layout& at) { EXPECT_EQ(read_text(at.file()), "{}"); }},
        {"read-only folder with a writable file",
         [](const Layout& at, const std::string& text) -> std::optional<std::string> {
             write_text(at.file(), text);
             fs::permissions(at.file(), fs::perms(0644));
             fs::permissions(at.file().parent_path(), fs::perms(0555));
             // Root writes in any folder: the saves run as another user, who owns it all.
             if (::geteuid() == 0 && !give_away(at.home, OTHER_USER, OTHER_GROUP))
                 return "chown failed";
             return std::nullopt;
         },
         [](const Layout&) { return ::geteuid() == 0 ? become_other_user() : std::nullopt; },
         the_file,
         [](const Layout& at) {
             EXPECT_EQ(static_cast<int>(fs::status(at.file().parent_path()).permissions()), 0555);
         }},
    };
    return paths;
}

class SettingsKill : public SettingsFile, public ::testing::WithParamInterface<Path> {
  protected:
    Layout at() const { return Layout{home_}; }

    // What the children of this path run first.
    std::function<std::optional<std::string>()> in_child() const {
        const Path& path = GetParam();
        if (!path.in_child) return nullptr;
        return [in_child = path.in_child, at = at()] { return in_child(at); };
    }

    // The record the watched file loads to; none when it is neither of the two.
    std::optional<SavedSettings> loaded() const {
        auto record = parse_saved_settings(read(GetParam().watched(at())));
        if (record == short_record() || record == long_record()) return record;
        return std::nullopt;
    }
};

// Saves the two records by turns, starting with the one that the file does not hold, and
// counts the saves that end, and those that fail, where `counts` is given.
struct SaveCounts {
    std::atomic<long> saved{0};
    std::atomic<long> failed{0};
};

[[noreturn]] void save_by_turns(const SavedSettings& first, const SavedSettings& second,
                                SaveCounts* counts = nullptr) {
    for (;;) {
        for (const SavedSettings* record : {&first, &second}) {
            const bool ok = save_settings(*record).has_value();
            if (counts == nullptr) continue;
            (ok ? counts->saved : counts->failed).fetch_add(1);
        }
    }
}

TEST_P(SettingsKill, AKillAtAnyMomentLeavesOneRecordWholeAndOneTemporaryFileAtMost) {
    const Path& path = GetParam();
    std::random_device seed_source;
    const unsigned seed = seed_source();
    std::mt19937 random(seed);
    std::cout << "kill moments from seed " << seed << "\n";
    if (auto reason = path.arrange(at(), render_saved_settings(short_record()))) {
        GTEST_SKIP() << *reason;
    }
    // A few whole saves, timed: the kills fall within the first three saves or so.
    Child timed = start_reporting_child(in_child(), [](int said) {
        const auto start = Clock::now();
        bool ok = true;
        for (int i = 0; i < kTimedSaves; ++i)
            ok = save_settings(i % 2 == 0 ? long_record() : short_record()) && ok;
        const auto took =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        const std::string text = ok ? std::to_string(took.count()) : "failed";
        (void)!::write(said, text.data(), text.size());
    });
    const ChildStart start = wait_ready(timed);
    if (start.skip) {
        end_child(timed, false);
        GTEST_SKIP() << *start.skip;
    }
    ASSERT_EQ(start, kChildReady);
    const std::string timing = read_to_end(timed.said);
    end_child(timed, false);
    ASSERT_NE(timing, "failed");
    ASSERT_FALSE(timing.empty());
    const long per_save = std::max(1L, std::stol(timing) / kTimedSaves);
    std::uniform_int_distribution<long> moment(0, 3 * per_save);

    int bad = 0;
    std::size_t most_left = 0;
    for (int round = 0; round < kKillRounds; ++round) {
        const auto before = loaded();
        ASSERT_TRUE(before);
        const SavedSettings other = *before == short_record() ? long_record() : short_record();
        Child saver =
            start_reporting_child(in_child(), [&](int) { save_by_turns(other, *before); });
        ASSERT_EQ(wait_ready(saver), kChildReady);
        // Not a wait for anything: the kill lands at a random moment of the saves.
        std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
        end_child(saver, true);
        if (!loaded()) {
            ++bad;
            // Put a record back so that the rounds go on.
            ADD_FAILURE() << "round " << round << " left " << read(path.watched(at()));
            std::ofstream(path.watched(at()), std::ios::binary | std::ios::trunc)
                << render_saved_settings(short_record());
        }
        most_left = std::max(most_left, leftovers(home_).size());
        // A save's file under any other name would escape the cleanup.
        EXPECT_EQ(strays(home_), std::vector<fs::path>{}) << "round " << round;
    }
    EXPECT_EQ(bad, 0);
    EXPECT_LE(most_left, 1u);

    // One whole save removes what the kills left.
    Child last = start_reporting_child(in_child(), [](int said) {
        const std::string text = save_settings(long_record()) ? "ok" : "failed";
        (void)!::write(said, text.data(), text.size());
    });
    EXPECT_EQ(wait_ready(last), kChildReady);
    const std::string said = read_to_end(last.said);
    end_child(last, false);
    EXPECT_EQ(said, "ok");
    EXPECT_EQ(loaded(), long_record());
    EXPECT_EQ(leftovers(home_), std::vector<fs::path>{});
    path.check(at());
    std::cout << "\"" << path.name << "\": " << kKillRounds << " kills, about " << per_save
              << " us a save, at most " << most_left << " temporary file left\n";
}

TEST_P(SettingsKill, TwoSavesAtOnceLeaveOneRecordWhole) {
    const Path& path = GetParam();
    if (auto reason = path.arrange(at(), render_saved_settings(short_record()))) {
        GTEST_SKIP() << *reason;
    }
    int bad = 0;
    for (int round = 0; round < kConcurrentRounds; ++round) {
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        std::vector<Child> savers;
        for (const SavedSettings& record : {short_record(), long_record()}) {
            savers.push_back(start_reporting_child(in_child(), [&, record](int said) {
                ::close(go[1]);
                char byte;
                (void)!::read(go[0], &byte, 1);  // until the parent lets both go
                const std::string text = save_settings(record) ? "ok" : "failed";
                (void)!::write(said, text.data(), text.size());
            }));
        }
        ::close(go[0]);
        std::vector<ChildStart> ready;
        for (const Child& saver : savers) ready.push_back(wait_ready(saver));
        ::close(go[1]);
        const bool skipped = ready.front().skip.has_value();
        for (Child& saver : savers) {
            const std::string said = read_to_end(saver.said);
            end_child(saver, false);
            if (!skipped) {
                EXPECT_EQ(said, "ok") << "round " << round;
            }
        }
        if (skipped) {
            GTEST_SKIP() << *ready.front().skip;
        }
        ASSERT_EQ(ready, (std::vector<ChildStart>{kChildReady, kChildReady}));
        if (!loaded()) {
            ++bad;
            ADD_FAILURE() << "round " << round << " left " << read(path.watched(at()));
            std::ofstream(path.watched(at()), std::ios::binary | std::ios::trunc)
                << render_saved_settings(short_record());
        }
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(leftovers(home_), std::vector<fs::path>{});
    path.check(at());
}

// One saver writes the two records by turns while other viewers load: every load gives one
// of them, never the all-absent record of a half-written file nor a mixture of the two.
TEST_P(SettingsKill, LoadsBesideSavesGiveOneOfTheRecords) {
    const Path& path = GetParam();
    if (auto reason = path.arrange(at(), render_saved_settings(short_record()))) {
        GTEST_SKIP() << *reason;
    }
    void* shared = ::mmap(nullptr, sizeof(SaveCounts), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* counts = new (shared) SaveCounts;
    Child saver = start_reporting_child(
        in_child(), [counts](int) { save_by_turns(long_record(), short_record(), counts); });
    const ChildStart start = wait_ready(saver);
    if (start.skip) {
        end_child(saver, false);
        ::munmap(shared, sizeof(SaveCounts));
        GTEST_SKIP() << *start.skip;
    }
    ASSERT_EQ(start, kChildReady);
    // The loads start once the saver has saved, and go on while it saves.
    std::vector<Child> loaders;
    for (int i = 0; i < kLoaders; ++i) {
        loaders.push_back(start_reporting_child(in_child(), [counts](int said) {
            const auto given_up = Clock::now() + std::chrono::milliseconds(kReadyWaitMs);
            while (counts->saved.load() + counts->failed.load() == 0 && Clock::now() < given_up)
                std::this_thread::yield();
            const long saves_before = counts->saved.load();
            long loads = 0;
            long absent = 0;
            long mixed = 0;
            for (const auto end = Clock::now() + kLoadTime; Clock::now() < end; ++loads) {
                const SavedSettings record = load_saved_settings();
                if (record == SavedSettings{})
                    ++absent;
                else if (record != short_record() && record != long_record())
                    ++mixed;
            }
            const std::string text = std::to_string(loads) + " " + std::to_string(absent) + " " +
                                     std::to_string(mixed) + " " +
                                     std::to_string(counts->saved.load() - saves_before);
            (void)!::write(said, text.data(), text.size());
        }));
    }
    long loads = 0, absent = 0, mixed = 0, saves = 0;
    for (Child& loader : loaders) {
        EXPECT_EQ(wait_ready(loader), kChildReady);
        std::istringstream said(read_to_end(loader.said));
        end_child(loader, false);
        long its_loads = -1, its_absent = -1, its_mixed = -1, its_saves = -1;
        said >> its_loads >> its_absent >> its_mixed >> its_saves;
        EXPECT_GT(its_loads, 0);
        EXPECT_GT(its_saves, 0) << "the loads ran beside no save";
        loads += its_loads;
        absent += its_absent;
        mixed += its_mixed;
        saves = std::max(saves, its_saves);
    }
    end_child(saver, true);
    EXPECT_EQ(counts->failed.load(), 0);
    ::munmap(shared, sizeof(SaveCounts));
    EXPECT_EQ(absent, 0);
    EXPECT_EQ(mixed, 0);
    EXPECT_TRUE(loaded());
    std::cout << "\"" << path.name << "\": " << loads << " loads beside " << saves << " saves, "
              << absent << " all-absent, " << mixed << " mixed\n";
}

INSTANTIATE_TEST_SUITE_P(Paths, SettingsKill, ::testing::ValuesIn(save_paths()),
                         [](const auto& info) {
                             return param_case_name(info.index, info.param.name);
                         });

// The files a cleanup may find beside the settings file, one at a time: only what a save of
// this program left goes, by its name, in the file's folder, a regular file of this user
// that no running save holds.
struct Planted {
    std::string name;
    std::function<fs::path(const Layout&)> where;
    // Makes the file at `p`; gives a reason to skip, or nothing. `held` takes a descriptor
    // that the test closes at its end.
    std::function<std::optional<std::string>(const fs::path& p, const Layout&, int& held)> make;
    bool removed;
};

std::optional<std::string> plain(const fs::path& p, const Layout&, int&) {
    write_text(p, render_saved_settings(long_record()));
    return std::nullopt;
}

std::function<fs::path(const Layout&)> beside_file(const std::string& name) {
    return [name](const Layout& at) { return at.file().parent_path() / name; };
}

const std::vector<Planted>& planted_files() {
    static const std::vector<Planted> planted = {
        {"left by a save", beside_file(".tarnwick-tui.json.saving-Left01"), plain, true},
        {"left by a save, other letters", beside_file(".tarnwick-tui.json.saving-x9Zq0A"), plain,
         true},
        {"held by a running save", beside_file(".tarnwick-tui.json.saving-Held01"),
         [](const fs::path& p, const Layout& at, int& held) -> std::optional<std::string> {
             plain(p, at, held);
             held = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
             if (held < 0 || ::flock(held, LOCK_EX) != 0) return "no lock";
             return std::nullopt;
         },
         false},
        {"five random letters", beside_file(".tarnwick-tui.json.saving-Shrt1"), plain, false},
        {"seven random letters", beside_file(".tarnwick-tui.json.saving-TooLong"), plain, false},
        {"not a letter", beside_file(".tarnwick-tui.json.saving-Bad-01"), plain, false},
        {"not hidden", beside_file("tarnwick-tui.json.saving-Left01"), plain, false},
        {"no tag", beside_file(".tarnwick-tui.json.Left01"), plain, false},
        {"another tag", beside_file(".tarnwick-tui.json.backup-Left01"), plain, false},
        // The earlier saves' names cannot be told from the user's own copies.
        {"the earlier saves' name", beside_file("tarnwick-tui.json.Left01"), plain, false},
        {"the earlier saves' name, other letters", beside_file("tarnwick-tui.json.x9Zq0A"), plain,
         false},
        {"another file's", beside_file(".other.json.saving-Left02"), plain, false},
        {"in the folder above",
         [](const Layout& at) { return at.home / ".config" / ".tarnwick-tui.json.saving-Left03"; },
         plain, false},
        {"a link", beside_file(".tarnwick-tui.json.saving-Link01"),
         [](const fs::path& p, const Layout& at, int&) -> std::optional<std::string> {
             fs::create_symlink(at.home / "victim", p);
             return std::nullopt;
         },
         false},
        {"a folder", beside_file(".tarnwick-tui.json.saving-Dir001"),
         [](const fs::path& p, const Layout&, int&) -> std::optional<std::string> {
             fs::create_directory(p);
             return std::nullopt;
         },
         false},
        {"a FIFO", beside_file(".tarnwick-tui.json.saving-Fifo01"),
         [](const fs::path& p, const Layout&, int&) -> std::optional<std::string> {
             if (::mkfifo(p.c_str(), 0600) != 0) return "no FIFO";
             return std::nullopt;
         },
         false},
        {"another user's", beside_file(".tarnwick-tui.json.saving-Othr01"),
         [](const fs::path& p, const Layout& at, int& held) -> std::optional<std::string> {
             if (::geteuid() != 0) return "only root can give a file away";
             plain(p, at, held);
             if (::chown(p.c_str(), OTHER_USER, OTHER_GROUP) != 0) return "chown failed";
             return std::nullopt;
         },
         false},
    };
    return planted;
}

class SettingsCleanup : public SettingsFile, public ::testing::WithParamInterface<Planted> {
  protected:
    void TearDown() override {
        if (held_ >= 0) ::close(held_);
        SettingsFile::TearDown();
    }
    int held_ = -1;
};

TEST_P(SettingsCleanup, ASaveRemovesOnlyTheFilesEarlierSavesLeft) {
    const Planted& planted = GetParam();
    const Layout at{home_};
    write(file(), render_saved_settings(short_record()));
    write(home_ / "victim", "keep me");
    const fs::path p = planted.where(at);
    fs::create_directories(p.parent_path());
    if (auto reason = planted.make(p, at, held_)) {
        GTEST_SKIP() << *reason;
    }
    ASSERT_TRUE(save_settings(long_record()));
    EXPECT_EQ(load_saved_settings(), long_record());
    EXPECT_EQ(fs::exists(fs::symlink_status(p)), !planted.removed) << p;
    EXPECT_EQ(read(home_ / "victim"), "keep me");
}

INSTANTIATE_TEST_SUITE_P(Planted, SettingsCleanup, ::testing::ValuesIn(planted_files()),
                         [](const auto& info) {
                             return param_case_name(info.index, info.param.name);
                         });

// The copies a user keeps beside the settings file, and beside the file a link names: saves
// leave every one of them as it was.
constexpr const char* kUserCopies[] = {"backup", "BACKUP", "202501",  "old123", "orig12",
                                       "Saved1", "bak",    "backup2", "tmp",    "prev"};

struct CopiesSetup {
    std::string name;
    // Makes the settings file; gives the folders where the user keeps copies.
    std::function<std::vector<fs::path>(const Layout&)> arrange;
};

const std::vector<CopiesSetup>& copies_setups() {
    static const std::vector<CopiesSetup> setups = {
        {"plain file",
         [](const Layout& at) {
             write_text(at.file(), render_saved_settings(short_record()));
             return std::vector<fs::path>{at.file().parent_path()};
         }},
        {"link into a dotfiles folder",
         [](const Layout& at) {
             write_text(at.dotfile(), render_saved_settings(short_record()));
             fs::create_directories(at.file().parent_path());
             fs::create_symlink(at.dotfile(), at.file());
             return std::vector<fs::path>{at.file().parent_path(), at.dotfile().parent_path()};
         }},
        {"hard link, written in place",
         [](const Layout& at) {
             write_text(at.file(), render_saved_settings(short_record()));
             fs::create_directories(at.dotfile().parent_path());
             fs::create_hard_link(at.file(), at.dotfile());
             return std::vector<fs::path>{at.file().parent_path(), at.dotfile().parent_path()};
         }},
    };
    return setups;
}

class SettingsCopies : public SettingsFile, public ::testing::WithParamInterface<CopiesSetup> {};

TEST_P(SettingsCopies, SavesLeaveTheUsersCopiesAlone) {
    const std::vector<fs::path> folders = GetParam().arrange(Layout{home_});
    std::vector<std::pair<fs::path, std::string>> copies;
    for (const fs::path& folder : folders) {
        for (const char* suffix : kUserCopies) {
            const fs::path copy = folder / (std::string("tarnwick-tui.json.") + suffix);
            const std::string text = "{\"host\": \"" + copy.string() + "\"}";
            write(copy, text);
            copies.emplace_back(copy, text);
        }
    }
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(save_settings(i % 2 == 0 ? long_record() : short_record())) << "save " << i;
    EXPECT_EQ(load_saved_settings(), long_record());
    for (const auto& [copy, text] : copies) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copy))) << copy;
        EXPECT_EQ(read(copy), text) << copy;
    }
    EXPECT_EQ(leftovers(home_), std::vector<fs::path>{});
}

INSTANTIATE_TEST_SUITE_P(Setups, SettingsCopies, ::testing::ValuesIn(copies_setups()),
                         [](const auto& info) {
                             return param_case_name(info.index, info.param.name);
                         });

}  // namespace
}  // namespace tarnwick
