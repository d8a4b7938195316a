// One Enter of the settings dialog loads the file, saves it and, once the display has ended,
// reloads it. Another program that holds the file's lock makes each of those wait, and all
// three together wait no longer than one of them may: the display is frozen for one wait at
// most, whatever the holder and however the file stands.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "app/feed_loop.hpp"
#include "config/settings.hpp"
#include "config/settings_support.hpp"
#include "files/lock.hpp"
#include "support/log_capture.hpp"
#include "support/param_case_name.hpp"
#include "tui/key_handling.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using settings_support::inode_of;
using settings_support::read_text;
using Clock = std::chrono::steady_clock;

// One wait for the lock, and room for a slow machine's file calls around it.
constexpr auto kEnterBound = kLockWait + std::chrono::milliseconds(500);

enum class Holder : bool { Shared, Exclusive };
enum class Names : bool { One, HardLink };  // a second name makes the save write in place

struct BoundCase {
    const char* name;
    Holder holder;
    Names names;
    // Whether the save got through: a new file renamed over the old one needs no lock, a
    // write in place needs the file's lock, which the holder keeps.
    bool saved;
};

const std::string kOldText = R"({"host": "old.example", "depth": 7, "tunnel_ibkr_host": "gw"})";

// HOME in a fresh folder for the test. On a memory file system where there is one: a save's
// syncs cost nothing there, so that the time measured is the lock waits' and the file
// calls', not a busy disk's.
class DialogSaveBound : public ::testing::TestWithParam<BoundCase> {
  protected:
    void SetUp() override {
        if (const char* home = std::getenv("HOME")) saved_home_ = home;
        const bool memory = fs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0;
        std::string pattern = std::string(memory ? "/dev/shm" : "/tmp") + "/tarnwick-enter-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home_ = pattern;
        ::setenv("HOME", pattern.c_str(), 1);
    }
    void TearDown() override {
        if (held_ >= 0) ::close(held_);
        if (saved_home_)
            ::setenv("HOME", saved_home_->c_str(), 1);
        else
            ::unsetenv("HOME");
        std::error_code ec;
        if (!home_.empty()) fs::remove_all(home_, ec);
    }
    fs::path settings_file() const { return home_ / ".config" / "pelorin" / "tarnwick-tui.json"; }

    fs::path home_;
    std::optional<std::string> saved_home_;
    int held_ = -1;
};

TEST_P(DialogSaveBound, OneEnterWaitsForTheLockOnceInAll) {
    const BoundCase& c = GetParam();
    const fs::path file = settings_file();
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << kOldText;
    if (c.names == Names::HardLink) fs::create_hard_link(file, home_ / "other-name.json");
    const ino_t inode = inode_of(file);
    // Another open of the file holds its lock, as another program would.
    held_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held_, 0);
    ASSERT_EQ(::flock(held_, (c.holder == Holder::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB), 0);

    Args args;
    const FeedState state = new_feed_state("ABAT", args).state;
    SettingsForm form = settings_form_from(state);
    form.host = "new.example";
    UiMode mode;
    mode.value = UiMode::Settings{form};
    // What the dialog writes: its values over what the file held (read as it stands when
    // the holder kept the lock past the wait).
    const SavedSettings written = apply_settings_form(*parse_saved_settings(kOldText), form);
    FeedLoopState loop{args,        "ABAT",        effective_protocol(args),
                       args.remote, args.quic_url, args.tunnel_quic_url};
    log::ScopedLogCapture logs;

    const auto pressed = Clock::now();
    const auto outcome = handle_key_event(term::KeyEvent::named(term::Key::Enter), mode, state);
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->kind, TuiOutcome::Kind::ReloadSettings);
    reload_settings(loop);
    const auto took = Clock::now() - pressed;

    EXPECT_LT(took, kEnterBound)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(logs->count("Settings reloaded ("), 1u);
    EXPECT_EQ(read_text(file), c.saved ? render_saved_settings(written) : kOldText);
    if (c.saved) {
        EXPECT_NE(inode_of(file), inode);
    } else {
        EXPECT_EQ(inode_of(file), inode);
        EXPECT_EQ(fs::hard_link_count(file), 2u);
    }
    // The reload reads what the file holds: the dialog's values after a save, the old ones
    // after a failed one.
    EXPECT_EQ(loop.args.host, c.saved ? "new.example" : "old.example");
    EXPECT_EQ(loop.args.depth, 7u);
    EXPECT_EQ(loop.args.tunnel_ibkr_host, "gw");
}

INSTANTIATE_TEST_SUITE_P(
    Holders, DialogSaveBound,
    ::testing::Values(
        BoundCase{"exclusive holder, one name", Holder::Exclusive, Names::One, true},
        BoundCase{"exclusive holder, hard link", Holder::Exclusive, Names::HardLink, false},
        BoundCase{"shared holder, one name", Holder::Shared, Names::One, true},
        BoundCase{"shared holder, hard link", Holder::Shared, Names::HardLink, false}),
    [](const auto& info) { return param_case_name(info.index, info.param.name); });

}  // namespace
}  // namespace tarnwick
