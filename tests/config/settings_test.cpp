#include "config/settings.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <sstream>
#include <vector>

#include "config/account_support.hpp"
#include "config/settings_support.hpp"
#include "support/read_to_end.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace settings_support;

struct ReadCase {
    std::string name;
    std::string text;
    std::optional<SavedSettings> expected;  // none: the text is refused
};

SavedSettings only_port(std::uint16_t port) {
    SavedSettings s;
    s.port = port;
    return s;
}
SavedSettings only_depth(std::size_t depth) {
    SavedSettings s;
    s.depth = depth;
    return s;
}

TEST(SettingsReader, Table) {
    SavedSettings full{
        "h\"\\\n\xC3\xA9",       4001,         "key", "direct", "wss://r", "quic://q:1",
        18446744073709551615ull, "quic://t:2", "gw"};
    SavedSettings first_three;
    first_three.host = "h";
    first_three.port = 1;
    first_three.api_key = "k";
    const std::vector<ReadCase> cases = {
        {"empty text", "", std::nullopt},
        {"whitespace only", " \t\r\n", std::nullopt},
        {"empty object", "{}", SavedSettings{}},
        {"port only", R"({"port": 4001})", only_port(4001)},
        {"port zero", R"({"port": 0})", only_port(0)},
        {"depth zero", R"({"depth": 0})", only_depth(0)},
        {"every field",
         R"({"tunnel_ibkr_host":"gw","host":"h\"\\\n\u00e9","port":4001,"api_key":"key",)"
         R"("protocol":"direct","remote":"wss://r","quic_url":"quic://q:1",)"
         R"("depth":18446744073709551615,"tunnel_quic_url":"quic://t:2"})",
         full},
        {"nulls are absent", R"({"host":null,"port":null,"depth":null})", SavedSettings{}},
        {"empty text is present", R"({"host":""})",
         [] {
             SavedSettings s;
             s.host = "";
             return s;
         }()},
        {"one bad value spoils all", R"({"host":"127.0.0.1","port":70000})", std::nullopt},
        {"port as digits", R"({"port":"4001"})", std::nullopt},
        {"port with fraction", R"({"port":4001.0})", std::nullopt},
        {"port with exponent", R"({"port":4e3})", std::nullopt},
        {"port negative", R"({"port":-1})", std::nullopt},
        {"port minus zero", R"({"port":-0})", std::nullopt},
        {"depth minus one", R"({"depth":-1})", std::nullopt},
        {"depth exponent", R"({"depth":1e3})", std::nullopt},
        {"depth past 64 bits", R"({"depth":18446744073709551616})", std::nullopt},
        {"host a number", R"({"host":1})", std::nullopt},
        {"host a boolean", R"({"host":true})", std::nullopt},
        {"host an array", R"({"host":["a"]})", std::nullopt},
        {"host an object", R"({"host":{}})", std::nullopt},
        {"key in other case is unknown", R"({"Host":"x","PORT":1})", SavedSettings{}},
        {"repeated field", R"({"host":"a","host":"b"})", std::nullopt},
        {"repeated field after null", R"({"host":null,"host":"b"})", std::nullopt},
        {"repeated unknown key", R"({"x":1,"x":2})", SavedSettings{}},
        {"escaped key matches", R"({"p\u006frt":5})", only_port(5)},
        {"nested unknown value",
         R"({"extra":{"a":[1,{"host":"x","port":"y"}],"b":null},"depth":5,"more":[[],{}]})",
         only_depth(5)},
        {"trailing garbage", R"({"port":1} x)", std::nullopt},
        {"second value", R"({"port":1}{})", std::nullopt},
        {"trailing whitespace", "{\"port\":1} \n\r\t", only_port(1)},
        {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt},
        {"form feed is no whitespace", "\f{}", std::nullopt},
        {"not valid UTF-8", "{\"host\":\"\xFF\"}", std::nullopt},
        {"lone surrogate escape", R"({"host":"\ud800"})", std::nullopt},
        {"trailing comma", R"({"port":1,})", std::nullopt},
        {"comment", "{/* c */}", std::nullopt},
        {"null document", "null", std::nullopt},
        {"string document", R"("x")", std::nullopt},
        {"number document", "1", std::nullopt},
        {"three nulls", "[null,null,null]", SavedSettings{}},
        {"array port", "[null,4001,null]", only_port(4001)},
        {"array of three", R"(["h",1,"k"])", first_three},
        {"array of nine",
         R"(["h\"\\\n\u00e9",4001,"key","direct","wss://r","quic://q:1",18446744073709551615,)"
         R"("quic://t:2","gw"])",
         full},
        {"nine nulls", "[null,null,null,null,null,null,null,null,null]", SavedSettings{}},
        {"leading zero", R"({"port":01})", std::nullopt},
        {"deeply nested unknown value",
         "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"port\":2}",
         only_port(2)},
        {"empty array", "[]", std::nullopt},
        {"array of two", "[null,null]", std::nullopt},
        {"array of ten", "[null,null,null,null,null,null,null,null,null,null]", std::nullopt},
        {"array element wrong type", R"(["h","1",null])", std::nullopt},
        {"array nested element", "[[],null,null]", std::nullopt},
        {"unknown key past a double", R"({"x":1e999,"port":2})", only_port(2)},
        {"unknown values past a double",
         R"({"x":[-1e999,1E+400,0.5e-999,)" + std::string(400, '9') +
             R"(],"y":{"z":-2e308},)"
             R"("depth":1})",
         only_depth(1)},
        {"field past a double", R"({"port":1e999})", std::nullopt},
        {"field of four hundred digits", "{\"depth\":" + std::string(400, '9') + "}", std::nullopt},
        {"array element past a double", "[null,1e999,null]", std::nullopt},
        {"malformed number past a double", R"({"x":01e999})", std::nullopt},
        {"number past a double as document", "1e999", std::nullopt},
        {"number-like text in strings", R"({"host":"a\"1e999","x":"2e999"})",
         [] {
             SavedSettings s;
             s.host = "a\"1e999";
             return s;
         }()},
        {"host with slash", R"({"host":"a\/b"})",
         [] {
             SavedSettings s;
             s.host = "a/b";
             return s;
         }()},
    };
    for (const auto& c : cases) {
        auto got = parse_saved_settings(c.text);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(*got, *c.expected) << c.name;
        }
    }
}

TEST(SettingsWriter, ElevenLineLayout) {
    SavedSettings s;
    s.host = "127.0.0.1";
    s.port = 4001;
    s.protocol = "direct";
    EXPECT_EQ(render_saved_settings(s),
              "{\n"
              "  \"host\": \"127.0.0.1\",\n"
              "  \"port\": 4001,\n"
              "  \"api_key\": null,\n"
              "  \"protocol\": \"direct\",\n"
              "  \"remote\": null,\n"
              "  \"quic_url\": null,\n"
              "  \"depth\": null,\n"
              "  \"tunnel_quic_url\": null,\n"
              "  \"tunnel_ibkr_host\": null\n"
              "}");
}

TEST(SettingsWriter, Escapes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\"", R"("\"")"},
        {"\\", R"("\\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"/\x7f\xE2\x80\x94", "\"/\x7f\xE2\x80\x94\""},
    };
    for (const auto& [value, escaped] : cases) {
        SavedSettings s;
        s.api_key = value;
        auto text = render_saved_settings(s);
        EXPECT_NE(text.find("\"api_key\": " + escaped + ",\n"), std::string::npos) << text;
        auto back = parse_saved_settings(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(back->api_key, value);
    }
}

TEST_F(SettingsFile, PathJoinsHomeWithoutDoublingSeparators) {
    EXPECT_EQ(settings_path(), file());
    ::setenv("HOME", (home_.string() + "/").c_str(), 1);
    EXPECT_EQ(settings_path()->string(), home_.string() + "/.config/pelorin/tarnwick-tui.json");
    ::setenv("HOME", "", 1);
    EXPECT_EQ(settings_path()->string(), ".config/pelorin/tarnwick-tui.json");
    ::setenv("HOME", "/x\xFF", 1);
    EXPECT_FALSE(settings_path());
    ::unsetenv("HOME");
    EXPECT_FALSE(settings_path());
}

TEST_F(SettingsFile, SaveCreatesFoldersAndLoadGivesTheRecordBack) {
    SavedSettings s{"h", 0, "secret", "quic", std::nullopt, "quic://q:1", 0, std::nullopt, "gw"};
    ASSERT_TRUE(save_settings(s));
    EXPECT_EQ(load_saved_settings(), s);
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(read(file()).ends_with("\n"));
}

TEST_F(SettingsFile, SaveReplacesAndKeepsTheModeOfAnExistingFile) {
    for (int mode : {0640, 0600, 0400}) {
        write(file(), std::string(4096, ' '));
        fs::permissions(file(), fs::perms(mode));
        ASSERT_TRUE(save_settings(only_depth(3))) << std::oct << mode;
        EXPECT_EQ(read(file()), render_saved_settings(only_depth(3)));
        EXPECT_EQ(static_cast<int>(fs::status(file()).permissions()) & 0777, mode);
        // Nothing is left beside the file.
        EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), {}), 1);
        fs::permissions(file(), fs::perms(0600));
    }
}

// What save_settings gave in a forked child: "ok", the error's message, or "skip: " and
// why the child could not be set up. `prepare` runs in the child first (another user, a
// mount namespace of its own) and gives that reason, or nothing.
std::string save_in_child(const SavedSettings& s,
                          const std::function<std::optional<std::string>()>& prepare) {
    int out[2];
    if (::pipe(out) != 0) return "skip: no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        std::string said;
        if (auto reason = prepare ? prepare() : std::nullopt) {
            said = "skip: " + *reason;
        } else {
            auto saved = save_settings(s);
            said = saved ? "ok" : saved.error().message();
        }
        (void)!::write(out[1], said.data(), said.size());
        ::_exit(0);
    }
    return child_said(pid, out[0], out[1]);
}

int mode_of(const fs::path& p) {
    return static_cast<int>(fs::symlink_status(p).permissions()) & 07777;
}

ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Every setup that a plain open-truncate-write saves is saved, and keeps what it had: the
// link stays a link, the owner, group, mode, attributes and other names stay the file's.
// A crash-safe replacement is made where that keeps everything.
TEST_F(SettingsFile, SaveKeepsWhatTheFileHad) {
    const bool root = ::geteuid() == 0;
    const std::string old_text = "{\"port\": 1}";
    SavedSettings record;
    record.api_key = "secret";
    record.port = 4001;
    const std::string new_text = render_saved_settings(record);
    const fs::path dotfiles = home_ / "dotfiles";
    const fs::path dotfile = dotfiles / "tarnwick-tui.json";
    ino_t before = 0;
    auto plain_file = [&](int mode) {
        write(file(), old_text);
        fs::permissions(file(), fs::perms(mode));
        before = inode_of(file());
    };
    auto link_to = [&](const fs::path& to) {
        write(dotfile, old_text);
        fs::permissions(dotfile, fs::perms(0644));
        fs::create_directories(file().parent_path());
        fs::create_symlink(to, file());
    };
    auto link_kept = [&] {
        EXPECT_TRUE(fs::is_symlink(file()));
        EXPECT_EQ(read(dotfile), new_text);
        EXPECT_EQ(mode_of(dotfile), 0644);
    };
    // The link is not followed: a new file of the user's own takes its place.
    auto link_replaced = [&] {
        EXPECT_FALSE(fs::is_symlink(file()));
        EXPECT_EQ(read(file()), new_text);
        EXPECT_EQ(mode_of(file()), 0600);
        EXPECT_EQ(read(dotfile), old_text);
        EXPECT_EQ(mode_of(dotfile), 0644);
    };
    struct Case {
        std::string name;
        // Builds the setup; gives a reason to skip it, or nothing.
        std::function<std::optional<std::string>()> arrange;
        std::function<std::optional<std::string>()> in_child;
        std::function<void()> check;
    };
    std::vector<Case> cases = {
        {"plain file, replaced crash-safe",
         [&]() -> std::optional<std::string> {
             plain_file(0640);
             return std::nullopt;
         },
         nullptr,
         [&] {
             EXPECT_EQ(read(file()), new_text);
             EXPECT_EQ(mode_of(file()), 0640);
             EXPECT_NE(inode_of(file()), before);
         }},
        {"link into a dotfiles folder",
         [&]() -> std::optional<std::string> {
             link_to(dotfile);
             return std::nullopt;
         },
         nullptr, link_kept},
        {"relative link",
         [&]() -> std::optional<std::string> {
             link_to("../../dotfiles/tarnwick-tui.json");
             return std::nullopt;
         },
         nullptr, link_kept},
        {"link to a link",
         [&]() -> std::optional<std::string> {
             fs::create_directories(home_ / ".config");
             fs::create_symlink(dotfile, home_ / ".config" / "middle");
             link_to(home_ / ".config" / "middle");
             return std::nullopt;
         },
         nullptr, link_kept},
        {"dangling link makes its target",
         [&]() -> std::optional<std::string> {
             fs::create_directories(dotfiles);
             fs::create_directories(file().parent_path());
             fs::create_symlink(dotfiles / "new.json", file());
             return std::nullopt;
         },
         nullptr,
         [&] {
             EXPECT_TRUE(fs::is_symlink(file()));
             EXPECT_EQ(read(dotfiles / "new.json"), new_text);
             EXPECT_EQ(mode_of(dotfiles / "new.json"), 0600);
         }},
        {"hard link",
         [&]() -> std::optional<std::string> {
             plain_file(0644);
             fs::create_directories(dotfiles);
             fs::create_hard_link(file(), dotfile);
             return std::nullopt;
         },
         nullptr,
         [&] {
             EXPECT_EQ(read(dotfile), new_text);
             EXPECT_TRUE(fs::equivalent(file(), dotfile));
             EXPECT_EQ(fs::hard_link_count(file()), 2u);
         }},
        {"another user's file saved by root",
         [&]() -> std::optional<std::string> {
             if (!root) return "only root can give a file away";
             plain_file(0640);
             if (::chown(file().c_str(), OTHER_USER, OTHER_GROUP) != 0) return "chown failed";
             return std::nullopt;
         },
         nullptr,
         [&] {
             struct stat st {};
             ASSERT_EQ(::stat(file().c_str(), &st), 0);
             EXPECT_EQ(st.st_uid, OTHER_USER);
             EXPECT_EQ(st.st_gid, OTHER_GROUP);
             EXPECT_EQ(st.st_mode & 07777, 0640u);
             EXPECT_EQ(read(file()), new_text);
             EXPECT_NE(st.st_ino, before);
         }},
        {"extended attribute",
         [&]() -> std::optional<std::string> {
             plain_file(0600);
             if (::setxattr(file().c_str(), "user.origin", "dotfiles", 8, 0) != 0)
                 return std::string("no user attributes here: ") + std::strerror(errno);
             return std::nullopt;
         },
         nullptr,
         [&] {
             char value[16] = {};
             EXPECT_EQ(::getxattr(file().c_str(), "user.origin", value, sizeof value), 8);
             EXPECT_STREQ(value, "dotfiles");
             EXPECT_EQ(read(file()), new_text);
         }},
        {"read-only folder with a writable file",
         [&]() -> std::optional<std::string> {
             plain_file(0644);
             fs::permissions(file().parent_path(), fs::perms(0555));
             // Root writes in any folder: the save runs as another user, who owns it all.
             if (!root) return std::nullopt;
             if (::chown(home_.c_str(), OTHER_USER, OTHER_GROUP) != 0) return "chown failed";
             for (auto& p : fs::recursive_directory_iterator(home_))
                 if (::lchown(p.path().c_str(), OTHER_USER, OTHER_GROUP) != 0)
                     return "chown failed";
             return std::nullopt;
         },
         [&] { return root ? become_other_user() : std::nullopt; },
         [&] {
             EXPECT_EQ(read(file()), new_text);
             EXPECT_EQ(mode_of(file().parent_path()), 0555);
             fs::permissions(file().parent_path(), fs::perms(0755));
         }},
        {"bind-mounted file",
         [&]() -> std::optional<std::string> {
             plain_file(0600);
             write(dotfile, old_text);
             return std::nullopt;
         },
         [&]() -> std::optional<std::string> {
             if (::unshare(CLONE_NEWNS) != 0)
                 return std::string("no mount namespace: ") + std::strerror(errno);
             if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 ::mount(dotfile.c_str(), file().c_str(), nullptr, MS_BIND, nullptr) != 0)
                 return std::string("no bind mount: ") + std::strerror(errno);
             return std::nullopt;
         },
         [&] {
             EXPECT_EQ(read(dotfile), new_text);  // written through the mount
             EXPECT_EQ(read(file()), old_text);   // what lies under it, outside the namespace
         }},
        // Whoever else may write in the folder may have planted the link: it is replaced,
        // and what it points at is left alone.
        {"link in a folder others can write",
         [&]() -> std::optional<std::string> {
             link_to(dotfile);
             fs::permissions(file().parent_path(), fs::perms::all | fs::perms::sticky_bit);
             return std::nullopt;
         },
         nullptr,
         [&] {
             EXPECT_FALSE(fs::is_symlink(file()));
             EXPECT_EQ(read(file()), new_text);
             EXPECT_EQ(mode_of(file()), 0600);
             EXPECT_EQ(read(dotfile), old_text);
             EXPECT_EQ(mode_of(dotfile), 0644);
         }},
    };
    // A folder that its group may write is the user's own when no other account is in the
    // group: a numeric user without an entry (a container's --user) with umask 002, say.
    for (const auto& members : account_support::kGroupCases) {
        cases.push_back({std::string("link in a 0775 folder of ") + members.name,
                         [&]() -> std::optional<std::string> {
                             if (auto reason = account_support::numeric_account_unavailable())
                                 return reason;
                             link_to(dotfile);
                             fs::permissions(file().parent_path(), fs::perms(0775));
                             if (!give_away(home_, account_support::kNumericUser,
                                            account_support::kNumericGroup))
                                 return "chown failed";
                             return std::nullopt;
                         },
                         [&] {
                             return account_support::become_numeric_user(
                                 members.passwd_line, members.group_line, home_ / "accounts");
                         },
                         members.ours ? std::function<void()>(link_kept)
                                      : std::function<void()>(link_replaced)});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (auto reason = c.arrange()) {
            std::cout << "skipped \"" << c.name << "\": " << *reason << "\n";
        } else if (auto said = save_in_child(record, c.in_child); said.starts_with("skip: ")) {
            std::cout << "skipped \"" << c.name << "\": " << said.substr(6) << "\n";
        } else {
            EXPECT_EQ(said, "ok");
            c.check();
            EXPECT_EQ(leftovers(home_), std::vector<fs::path>{});
        }
        std::error_code ec;
        fs::remove_all(home_, ec);
        fs::create_directory(home_);
    }
}

// A file-size limit (as a full quota gives) fails the write: the error is returned, the old
// file stays whole and no temporary file is left, whether the file is replaced or written
// in place.
TEST_F(SettingsFile, SaveUnderAFileSizeLimitKeepsTheOldFile) {
    const std::string old_text = "{\"port\": 1}";
    SavedSettings record;
    record.api_key = std::string(200, 'k');
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::optional<std::string> kept;  // none: no file was there
    };
    const fs::path other_name = home_ / "other-name.json";
    const std::vector<Case> cases = {
        {"new file", [] {}, std::nullopt},
        {"replaced", [&] { write(file(), old_text); }, old_text},
        {"written in place",
         [&] {
             write(file(), old_text);
             fs::create_hard_link(file(), other_name);
         },
         old_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(file().parent_path());
        c.arrange();
        auto said = save_in_child(record, [] {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{64, 64};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                return std::optional<std::string>("no limit");
            return std::optional<std::string>();
        });
        EXPECT_EQ(said, "File too large (os error 27)");
        if (c.kept) {
            EXPECT_EQ(read(file()), *c.kept);
        } else {
            EXPECT_FALSE(fs::exists(file()));
        }
        EXPECT_EQ(leftovers(home_), std::vector<fs::path>{});
        std::error_code ec;
        fs::remove_all(home_, ec);
        fs::create_directory(home_);
    }
}

TEST_F(SettingsFile, SaveOverAFolderIsAnErrorAndLeavesNothingBehind) {
    fs::create_directories(file());
    ASSERT_FALSE(save_settings(only_port(1)));
    EXPECT_TRUE(fs::is_directory(file()));
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), {}), 1);
}

TEST_F(SettingsFile, PlainFileInPlaceOfAFolderIsAnError) {
    write(home_ / ".config", "not a folder");
    auto result = save_settings(only_port(1));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("(os error "), std::string::npos)
        << result.error().message();
    EXPECT_EQ(read(home_ / ".config"), "not a folder");
}

TEST_F(SettingsFile, UnusableFilesLoadAsAllAbsent) {
    EXPECT_EQ(load_saved_settings(), SavedSettings{});  // missing
    fs::create_directories(file());                     // a folder in its place
    EXPECT_EQ(load_saved_settings(), SavedSettings{});
    fs::remove(file());
    write(file(), "{\"port\": 70000}");
    EXPECT_EQ(load_saved_settings(), SavedSettings{});
    write(file(), "{\"port\": 7}\n");
    EXPECT_EQ(load_saved_settings(), only_port(7));
}

// Runs load_saved_settings on a thread of its own; a load that hangs fails the test
// instead of stalling the suite, after `unblock` has been tried.
SavedSettings load_within_bounds(const std::function<void()>& unblock) {
    constexpr auto LOAD_BOUND = std::chrono::seconds(60);
    auto loaded = std::async(std::launch::async, [] { return load_saved_settings(); });
    if (loaded.wait_for(LOAD_BOUND) != std::future_status::ready) {
        ADD_FAILURE() << "load_saved_settings did not return";
        unblock();
        if (loaded.wait_for(LOAD_BOUND) != std::future_status::ready) std::abort();
    }
    return loaded.get();
}

TEST_F(SettingsFile, FifoDeviceAndHugeFilesLoadAsAllAbsentAtOnce) {
    fs::create_directories(file().parent_path());
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    // Opening the FIFO's other end lets a reader that waits in open() go on.
    auto open_writer = [this] {
        int fd = ::open(file().c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    };
    EXPECT_EQ(load_within_bounds(open_writer), SavedSettings{});

    fs::remove(file());
    fs::create_symlink("/dev/zero", file());
    EXPECT_EQ(load_within_bounds([] {}), SavedSettings{});

    // Valid, but past 1 MiB: no settings file is that large.
    fs::remove(file());
    const std::string valid = "{\"port\": 7}";
    write(file(), valid + std::string((1u << 20) - valid.size(), ' '));
    EXPECT_EQ(load_saved_settings(), only_port(7));
    write(file(), valid + std::string((1u << 20) - valid.size() + 1, ' '));
    EXPECT_EQ(load_saved_settings(), SavedSettings{});
}

TEST_F(SettingsFile, NoHomeReadsAndWritesNothing) {
    ::unsetenv("HOME");
    EXPECT_EQ(load_saved_settings(), SavedSettings{});
    EXPECT_TRUE(save_settings(only_port(1)));
    EXPECT_FALSE(fs::exists(home_ / ".config"));
}

TEST_F(SettingsFile, EmptyHomeUsesTheWorkingFolder) {
    auto cwd = fs::current_path();
    fs::current_path(home_);
    ::setenv("HOME", "", 1);
    EXPECT_TRUE(save_settings(only_port(9)));
    EXPECT_EQ(load_saved_settings(), only_port(9));
    fs::current_path(cwd);
    EXPECT_TRUE(fs::exists(file()));
}

TEST(ApplySettings, PresentValuesReplaceAndProtocolDecidesDirect) {
    struct Case {
        std::optional<std::string> protocol;
        bool direct_before;
        bool direct_after;
        std::string protocol_after;
    };
    const std::vector<Case> cases = {
        {"direct", false, true, "direct"},  {"quic", true, false, "quic"},
        {"Direct", false, false, "Direct"}, {std::nullopt, true, true, "ws"},
        {std::nullopt, false, false, "ws"},
    };
    for (const auto& c : cases) {
        Args args;
        args.protocol = "ws";
        args.direct = c.direct_before;
        SavedSettings s;
        s.protocol = c.protocol;
        apply_saved_settings(s, args);
        EXPECT_EQ(args.direct, c.direct_after) << c.protocol.value_or("(none)");
        EXPECT_EQ(args.protocol, c.protocol_after);
    }

    Args args;
    args.host = "cli-host";
    args.api_key = "cli-key";
    SavedSettings s{std::nullopt, 0, "", std::nullopt, "r", "q", 0, "t", "g"};
    apply_saved_settings(s, args);
    EXPECT_EQ(args.host, "cli-host");  // absent leaves the command-line value
    EXPECT_EQ(args.port, 0);
    EXPECT_EQ(args.api_key, "");
    EXPECT_EQ(args.remote, "r");
    EXPECT_EQ(args.quic_url, "q");
    EXPECT_EQ(args.depth, 0u);
    EXPECT_EQ(args.tunnel_quic_url, "t");
    EXPECT_EQ(args.tunnel_ibkr_host, "g");
    EXPECT_EQ(args.protocol, "quic");
}

}  // namespace
}  // namespace tarnwick
