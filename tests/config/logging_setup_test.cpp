/*
 * Tests for init_logging, which opens the log file named in Args, builds a filter from
 * Args::log_level and the TARNWICK_LOG variable, and installs one global logger. The tests cover
 * several things: which targets and levels reach the file, how broken filter pieces are reported
 * on stderr, the line layout, and the emptying of an earlier run's file. They also check the
 * failure results (fatal flag, message, causes), when a symbolic link at the log path is followed,
 * and the redaction of the API key. The fixture gives each test its own temporary folder and a
 * clean TARNWICK_LOG, and expects no logger to be installed. Any test that installs twice has to
 * uninstall in between.
 */
#include "config/logging_setup.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <vector>

#include "config/account_support.hpp"
#include "log/log.hpp"
#include "support/param_case_name.hpp"
#include "support/child_report.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

class LoggingSetup : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so the array must be writable; afterwards
        // name holds the folder it created.
        char name[] = "/tmp/tarnwick-logging-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
        args_.log_file = (dir_ / "run.log").string();
        // Saved so that TearDown can put back whatever TARNWICK_LOG the runner had; each test
        // starts with it unset, so only a case's own value reaches init_logging.
        if (const char* v = std::getenv("TARNWICK_LOG")) saved_env_ = v;
        ::unsetenv("TARNWICK_LOG");
        // Every test relies on starting without a logger, because a second install is fatal
        // (SecondInstallIsFatal); TearDown's reset keeps this true for the next test.
        ASSERT_EQ(log::current_logger(), nullptr);
    }
    void TearDown() override {
        // Uninstalled before anything else, so the next test's install is not refused.
        log::set_logger(nullptr);
        if (saved_env_)
            ::setenv("TARNWICK_LOG", saved_env_->c_str(), 1);
        else
            ::unsetenv("TARNWICK_LOG");
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string log_text() const {
        // Read in binary so that line ends compare byte for byte; a file that cannot be opened
        // gives "".
        std::ifstream in(args_.log_file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    fs::path dir_;
    Args args_;
    std::optional<std::string> saved_env_;
};

// One line a case logs, and whether the filter must let it into the file.
struct Event {
    log::Level level;
    std::string target;
    bool expected;
};

// env is the case's TARNWICK_LOG, where nullopt means the variable is unset; log_level goes to
// Args::log_level.
struct FilterCase {
    std::string name;
    std::optional<std::string> env;
    std::string log_level;
    std::vector<Event> events;
};

TEST_F(LoggingSetup, FilterFromEnvironmentAndLevel) {
    using L = log::Level;
    // Traced from the rows. With no TARNWICK_LOG and level "info", tarnwick targets pass at Info
    // and above, while ngtcp2 passes only Error, so other targets get an ERROR directive. "off"
    // silences tarnwick_tui but still lets gnutls errors through. The level's directive beats an
    // environment directive for the same target ("tarnwick=trace" still drops Debug), but a more
    // specific environment target beats the level. Once any environment piece is valid, the ERROR
    // default is not added, so ngtcp2 errors disappear.
    const std::vector<FilterCase> cases = {
        {"defaults",
         std::nullopt,
         "info",
         {{L::Info, "tarnwick_tui", true},
          {L::Warn, "tarnwick::quic_client", true},
          {L::Debug, "tarnwick::ws_client", false},
          {L::Error, "ngtcp2", true},
          {L::Warn, "ngtcp2", false}}},
        {"level in capitals",
         std::nullopt,
         "DEBUG",
         {{L::Debug, "tarnwick::luld", true}, {L::Trace, "tarnwick::luld", false}}},
        {"level as number",
         std::nullopt,
         "4",
         {{L::Debug, "tarnwick_tui", true}, {L::Trace, "tarnwick_tui", false}}},
        {"level with plus", std::nullopt, "+4", {{L::Debug, "tarnwick::ibkr", true}}},
        {"level off",
         std::nullopt,
         "off",
         {{L::Error, "tarnwick_tui", false}, {L::Error, "gnutls", true}}},
        {"empty level is trace", std::nullopt, "", {{L::Trace, "tarnwick::tunnel_client", true}}},
        {"program directive replaces the environment's",
         "tarnwick=trace",
         "info",
         {{L::Debug, "tarnwick_tui", false}, {L::Info, "tarnwick_tui", true}}},
        {"specific environment target wins",
         "tarnwick::ws_client=debug",
         "info",
         {{L::Debug, "tarnwick::ws_client", true},
          {L::Debug, "tarnwick_tui", false},
          {L::Info, "tarnwick_tui", true},
          {L::Error, "ngtcp2", false}}},
        {"bare environment level",
         "debug",
         "warn",
         {{L::Debug, "gnutls", true},
          {L::Info, "tarnwick_tui", false},
          {L::Warn, "tarnwick_tui", true}}},
        {"empty pieces skipped", ",,", "info", {{L::Error, "ngtcp2", true}}},
    };
    // All cases share one fixture, so each case sets or clears the variable itself instead of
    // inheriting the previous case's value.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.env)
            ::setenv("TARNWICK_LOG", c.env->c_str(), 1);
        else
            ::unsetenv("TARNWICK_LOG");
        args_.log_level = c.log_level;
        // Each install empties the file (see LineLayoutAndTruncation), so text holds only this
        // case's lines.
        ASSERT_TRUE(init_logging(args_));
        for (std::size_t i = 0; i < c.events.size(); ++i)
            TW_LOG(c.events[i].level, c.events[i].target, "event {}", i);
        auto text = log_text();
        for (std::size_t i = 0; i < c.events.size(); ++i) {
            const auto& e = c.events[i];
            // The leading space and trailing newline keep a target from matching inside a longer
            // one, and keep "event 1" from matching "event 10".
            bool found = text.find(" " + e.target + ": event " + std::to_string(i) + "\n") !=
                         std::string::npos;
            EXPECT_EQ(found, e.expected) << e.target << " event " << i << "\n" << text;
        }
        // Uninstalled before the next case, since a second install while a logger is set is fatal.
        log::set_logger(nullptr);
    }
}

TEST_F(LoggingSetup, BrokenEnvironmentPiecesAreReportedAndLeftOut) {
    ::setenv("TARNWICK_LOG", "tarnwick=verbose,tarnwick::luld=debug,a=b=c", 1);
    ::testing::internal::CaptureStderr();
    // Broken pieces do not make init_logging fail: each is reported on stderr and left out, while
    // the valid tarnwick::luld=debug is kept.
    ASSERT_TRUE(init_logging(args_));
    auto err = ::testing::internal::GetCapturedStderr();
    // One line per broken piece, in the order they appear: a bad level after '=', then a piece
    // with two '='.
    EXPECT_EQ(err,
              "ignoring `tarnwick=verbose`: error parsing level filter: expected one of \"off\", "
              "\"error\", \"warn\", \"info\", \"debug\", \"trace\", or a number 0-5\n"
              "ignoring `a=b=c`: invalid filter directive: too many '=' in filter directive, "
              "expected 0 or 1\n");
    TW_DEBUG("tarnwick::luld", "luld detail");
    TW_ERROR("ngtcp2", "platform error");
    auto text = log_text();
    EXPECT_NE(text.find("DEBUG tarnwick::luld: luld detail\n"), std::string::npos) << text;
    // A valid piece was kept, so the default ERROR directive is not added.
    EXPECT_EQ(text.find("platform error"), std::string::npos) << text;
}

TEST_F(LoggingSetup, OnlyBrokenPiecesFallBackToTheDefaultDirective) {
    ::setenv("TARNWICK_LOG", "x=loud", 1);
    ::testing::internal::CaptureStderr();
    // With every piece broken, no valid directive remains, so the ERROR default for other targets
    // returns and the ngtcp2 error reaches the file.
    ASSERT_TRUE(init_logging(args_));
    (void)::testing::internal::GetCapturedStderr();
    TW_ERROR("ngtcp2", "platform error");
    EXPECT_NE(log_text().find("ERROR ngtcp2: platform error\n"), std::string::npos);
}

TEST_F(LoggingSetup, LineLayoutAndTruncation) {
    { std::ofstream(args_.log_file) << "an earlier run\n"; }
    // The earlier run's text must be gone right after the install, because the file is opened
    // emptied, not appended to.
    ASSERT_TRUE(init_logging(args_));
    EXPECT_EQ(log_text(), "");
    // With the fixture's default Args, Debug is below the filter for every target, so a caller can
    // skip the formatting.
    EXPECT_FALSE(log::may_log(log::Level::Debug));  // the cheap pre-check drops it
    TW_INFO("tarnwick_tui", "Direct IBKR mode: {}:{} (client_id={})", "127.0.0.1", 4001, 1100);
    TW_WARN("tarnwick::ws_client", "gap");
    auto text = log_text();
    // Each line is a UTC timestamp with six fractional digits and a Z, then the level, the target,
    // a colon and the formatted message; the four-letter INFO and WARN follow two spaces.
    std::regex line(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO tarnwick_tui: Direct IBKR mode: 127\.0\.0\.1:4001 \(client_id=1100\)
\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN tarnwick::ws_client: gap
)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(LoggingSetup, MissingFolderIsTheSystemError) {
    // The missing folder is not created. The open fails with the system's error, the failure is
    // not fatal and has no causes, and no logger is left installed.
    args_.log_file = (dir_ / "missing" / "run.log").string();
    auto result = init_logging(args_);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().fatal);
    EXPECT_EQ(result.error().error.message(), "No such file or directory (os error 2)");
    EXPECT_TRUE(result.error().error.causes().empty());
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
    EXPECT_EQ(log::current_logger(), nullptr);
}

// What init_logging gave in a forked child that `prepare`s itself first (another user, say):
// "ok" after it logged "line {line}" or the error's message, or why the child could not be
// set up.
ChildReport log_in_child(const Args& args, std::size_t line, const ChildPrepare& prepare) {
    // Runs inside the child after prepare; the returned string is what the child reports.
    return said_by_child(prepare, [&]() -> std::string {
        auto result = init_logging(args);
        if (!result) return result.error().error.message();
        TW_INFO("tarnwick_tui", "line {}", line);
        return "ok";
    });
}

// A link at the log path is the user's own in a folder only they can write, and followed;
// where other users can write, it may have been planted to make us empty another file.
enum class LinkOutcome { Written, Refused };
// How the box folder is owned. Us leaves it as made, OurPrivateGroup gives it the user's primary
// group, and AnotherGroup and AnotherUser hand the group, or owner and group, to the test's fixed
// ids. NumericUser moves everything to account_support's numeric ids and logs from a child running
// as them.
enum class FolderOwner { Us, OurPrivateGroup, AnotherGroup, AnotherUser, NumericUser };

struct LinkCase {
    std::string name;
    fs::perms folder_mode;
    FolderOwner folder_owner;
    // Makes the log path in `box` (the folder of that mode), pointing at `victim`.
    std::function<fs::path(const fs::path& box, const fs::path& victim)> make;
    LinkOutcome outcome;
    // NumericUser: the account databases the child that starts the log sees.
    const account_support::GroupMembers* members = nullptr;
};

// Returns the link's own path, so calls nest as in "link to a link".
fs::path link_at(const fs::path& link, const fs::path& to) {
    fs::create_symlink(to, link);
    return link;
}

const std::vector<LinkCase>& link_cases() {
    // Built once and kept static, so the instantiation's range, its name generator and each test
    // all index the same rows.
    static const std::vector<LinkCase> cases = [] {
        const auto sticky_public = fs::perms::all | fs::perms::sticky_bit;
        const auto plain_link = [](const fs::path& box, const fs::path& victim) {
            return link_at(box / "l", victim);
        };
        std::vector<LinkCase> rows = {
            {"private folder", fs::perms::owner_all, FolderOwner::Us, plain_link,
             LinkOutcome::Written},
            {"relative link", fs::perms(0755), FolderOwner::Us,
             [](const fs::path& box, const fs::path& victim) {
                 // Resolved from the link's folder, "../victimN" reaches dir_/victimN, which
                 // checks a relative target.
                 return link_at(box / "l", ".." / victim.filename());
             },
             LinkOutcome::Written},
            {"link to a link", fs::perms::owner_all, FolderOwner::Us,
             [](const fs::path& box, const fs::path& victim) {
                 return link_at(box / "l", link_at(box / "m", victim));
             },
             LinkOutcome::Written},
            {"dangling link makes its target", fs::perms::owner_all, FolderOwner::Us,
             [](const fs::path& box, const fs::path& victim) {
                 // The victim is removed first, so following the link has to create the file the
                 // link names.
                 fs::remove(victim);
                 return link_at(box / "l", victim);
             },
             LinkOutcome::Written},
            {"no link in a sticky public folder", sticky_public, FolderOwner::Us,
             [](const fs::path& box, const fs::path&) { return box / "run.log"; },
             LinkOutcome::Written},
            {"sticky public folder", sticky_public, FolderOwner::Us, plain_link,
             LinkOutcome::Refused},
            {"folder writable by our private group", fs::perms(0770), FolderOwner::OurPrivateGroup,
             plain_link, LinkOutcome::Written},
            {"folder writable by another group", fs::perms(0770), FolderOwner::AnotherGroup,
             plain_link, LinkOutcome::Refused},
            {"folder of another user", fs::perms(0755), FolderOwner::AnotherUser, plain_link,
             LinkOutcome::Refused},
            {"own link to a link in a public folder", fs::perms::owner_all, FolderOwner::Us,
             [sticky_public](const fs::path& box, const fs::path& victim) {
                 // The box itself is private, but the second link sits in a sticky folder that
                 // everyone may write, and the row expects a refusal: each link on the chain is
                 // judged by the folder it is in.
                 const fs::path open_box = box / "public";
                 fs::create_directory(open_box);
                 fs::permissions(open_box, sticky_public);
                 return link_at(box / "l", link_at(open_box / "m", victim));
             },
             LinkOutcome::Refused},
            {"link loop", fs::perms::owner_all, FolderOwner::Us,
             [](const fs::path& box, const fs::path&) {
                 // l and m point at each other; opening fails with the same message a refusal
                 // gives.
                 link_at(box / "m", box / "l");
                 return link_at(box / "l", box / "m");
             },
             LinkOutcome::Refused},
        };
        // A folder that its group may write is the user's own when no other account is in
        // the group: a numeric user without an entry (a container's --user) with umask 002,
        // say.
        for (const auto& members : account_support::kGroupCases) {
            // One row per account_support group case; members.ours says whether that group counts
            // as the user's own, which picks Written or Refused.
            rows.push_back({std::string("0775 folder of ") + members.name, fs::perms(0775),
                            FolderOwner::NumericUser, plain_link,
                            members.ours ? LinkOutcome::Written : LinkOutcome::Refused, &members});
        }
        return rows;
    }();
    return cases;
}

// Many systems give each user a group of their own; a folder it may write is private.
bool has_private_group() {
    // Private means the primary group carries the user's name and lists either no members or only
    // the user.
    const passwd* me = ::getpwuid(::geteuid());
    const group* mine = me != nullptr ? ::getgrgid(me->pw_gid) : nullptr;
    return mine != nullptr && std::string_view(mine->gr_name) == me->pw_name &&
           (mine->gr_mem[0] == nullptr ||
            (std::string_view(mine->gr_mem[0]) == me->pw_name && mine->gr_mem[1] == nullptr));
}

// Why the row cannot run here, or nothing.
std::optional<std::string> unavailable_here(const LinkCase& c) {
    switch (c.folder_owner) {
        case FolderOwner::NumericUser:
            return account_support::numeric_account_unavailable();
        case FolderOwner::AnotherGroup:
        case FolderOwner::AnotherUser:
            // Giving a folder to another owner or group takes root.
            if (::geteuid() != 0) return std::string("only root can give a folder away");
            return std::nullopt;
        case FolderOwner::OurPrivateGroup:
            if (!has_private_group()) return std::string("this user has no group of their own");
            return std::nullopt;
        case FolderOwner::Us:
            return std::nullopt;
    }
    // Reached only if folder_owner holds a value outside the enum.
    return std::nullopt;
}

class LoggingSetupLink : public LoggingSetup, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(LoggingSetupLink, SymbolicLinkIsFollowedOnlyInAFolderOfTheUsersOwn) {
    constexpr uid_t OTHER_USER = 12345;
    constexpr gid_t OTHER_GROUP = 12346;
    const std::size_t i = GetParam();
    const LinkCase& c = link_cases()[i];
    if (auto reason = unavailable_here(c)) GTEST_SKIP() << *reason;
    // Per-row names keep the rows apart inside the fixture's one temporary folder.
    const fs::path box = dir_ / ("box" + std::to_string(i));
    const fs::path victim = dir_ / ("victim" + std::to_string(i));
    { std::ofstream(victim) << "keep me\n"; }
    fs::create_directory(box);
    // The log path and its links are made before the folder gets its mode and owner.
    args_.log_file = c.make(box, victim).string();
    fs::permissions(box, c.folder_mode);
    if (c.folder_owner == FolderOwner::AnotherUser) {
        ASSERT_EQ(::chown(box.c_str(), OTHER_USER, OTHER_GROUP), 0);
    }
    if (c.folder_owner == FolderOwner::AnotherGroup) {
        ASSERT_EQ(::chown(box.c_str(), ::geteuid(), OTHER_GROUP), 0);
    }
    if (c.folder_owner == FolderOwner::OurPrivateGroup) {
        ASSERT_EQ(::chown(box.c_str(), ::geteuid(), ::getpwuid(::geteuid())->pw_gid), 0);
    }
    if (c.folder_owner == FolderOwner::NumericUser) {
        // dir_, box and victim all go to the numeric ids, so the child running as that user can
        // reach and write them; lchown changes a link itself, not its target.
        for (const fs::path& p : {dir_, box, victim})
            ASSERT_EQ(
                ::lchown(p.c_str(), account_support::kNumericUser, account_support::kNumericGroup),
                0);
        // The child's account databases are written under dir_, one set per row.
        const ChildReport child = log_in_child(args_, i, [&] {
            return account_support::become_numeric_user(c.members->passwd_line,
                                                        c.members->group_line,
                                                        dir_ / ("accounts" + std::to_string(i)));
        });
        // Skipped when the child could not become the numeric user.
        if (child.skip) GTEST_SKIP() << *child.skip;
        const std::string& said = child.said;
        if (c.outcome == LinkOutcome::Refused) {
            // A refusal reads as the loop error, and the victim keeps its first line.
            EXPECT_EQ(said, "Too many levels of symbolic links (os error 40)");
            std::ifstream in(victim);
            std::string kept;
            std::getline(in, kept);
            EXPECT_EQ(kept, "keep me");
        } else {
            EXPECT_EQ(said, "ok");
            // When written, the log path is still a link, and the victim was emptied and then
            // received this row's line.
            EXPECT_TRUE(fs::is_symlink(args_.log_file));
            std::ifstream at_victim(victim, std::ios::binary);
            std::stringstream text;
            text << at_victim.rdbuf();
            EXPECT_TRUE(
                text.str().ends_with(" INFO tarnwick_tui: line " + std::to_string(i) + "\n"))
                << text.str();
            EXPECT_EQ(text.str().find("keep me"), std::string::npos);
        }
        return;
    }
    // Every row other than NumericUser installs the logger in this process.
    auto result = init_logging(args_);
    if (c.outcome == LinkOutcome::Refused) {
        ASSERT_FALSE(result);
        EXPECT_FALSE(result.error().fatal);
        EXPECT_EQ(result.error().error.message(),
                  "Too many levels of symbolic links (os error 40)");
        EXPECT_TRUE(result.error().error.causes().empty());
        EXPECT_EQ(log::current_logger(), nullptr);
        std::ifstream in(victim);
        std::string kept;
        std::getline(in, kept);
        EXPECT_EQ(kept, "keep me");
        return;
    }
    ASSERT_TRUE(result) << result.error().error.message();
    TW_INFO("tarnwick_tui", "line {}", i);
    log::set_logger(nullptr);
    // The link stays a link; what it leads to is emptied and holds the new run's line.
    std::ifstream in(args_.log_file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(text.str().ends_with(" INFO tarnwick_tui: line " + std::to_string(i) + "\n"))
        << text.str();
    EXPECT_EQ(text.str().find("keep me"), std::string::npos);
    // Only when a link was made: the victim, read directly, must hold exactly what was read
    // through the link. The row without a link skips this check.
    if (fs::is_symlink(args_.log_file)) {
        std::ifstream at_victim(victim, std::ios::binary);
        std::stringstream victim_text;
        victim_text << at_victim.rdbuf();
        EXPECT_EQ(victim_text.str(), text.str());
    }
}

INSTANTIATE_TEST_SUITE_P(Folders, LoggingSetupLink,
                         ::testing::Range<std::size_t>(0, link_cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             // Test names come from the index and the row's name through
                             // param_case_name.
                             return param_case_name(info.index, link_cases()[info.param].name);
                         });

TEST_F(LoggingSetup, BadLevelLeavesAnEmptyFileAndNoLogger) {
    { std::ofstream(args_.log_file) << "an earlier run\n"; }
    // "verbose" is not a level.
    args_.log_level = "verbose";
    auto result = init_logging(args_);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().fatal);
    // The report shows the level error twice: as the message and as its one cause.
    const std::string level_error =
        "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
        "\"debug\", \"trace\", or a number 0-5";
    EXPECT_EQ(result.error().error.message(), level_error);
    EXPECT_EQ(result.error().error.causes(), std::vector<std::string>{level_error});
    // The file is still created and emptied before the bad level is found, so the earlier run's
    // text is gone even though no logger is installed.
    EXPECT_TRUE(fs::exists(args_.log_file));
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(log::current_logger(), nullptr);
}

TEST_F(LoggingSetup, SecondInstallIsFatal) {
    ASSERT_TRUE(init_logging(args_));
    // Unlike the other failures, this one sets fatal.
    auto again = init_logging(args_);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().fatal);
    EXPECT_EQ(again.error().error.message(), "Unable to install global subscriber");
}

TEST_F(LoggingSetup, ApiKeyNeverReachesTheFile) {
    // The key comes from Args; a message that formats it must show [redacted] in its place, and
    // the key must appear nowhere in the file.
    args_.api_key = "k-123456789";
    ASSERT_TRUE(init_logging(args_));
    TW_WARN("tarnwick::ws_client", "connect failed for wss://r/?api_key={}", "k-123456789");
    auto text = log_text();
    EXPECT_EQ(text.find("k-123456789"), std::string::npos) << text;
    EXPECT_NE(text.find("api_key=[redacted]\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace tarnwick
