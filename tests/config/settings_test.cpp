#include "config/settings.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <ucontext.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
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
#include "support/param_case_name.hpp"
#include "support/child_report.hpp"
#include "support/syscall_filter.hpp"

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
