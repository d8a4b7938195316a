/*
 * Tests the settings record's reader, writer, file path, save and load, and how a loaded record is
 * applied to command-line arguments. The reader table runs JSON texts through parse_saved_settings
 * and compares each result, or refusal, with the expected record. The writer tests pin the exact
 * rendered layout and check that escaped values parse back unchanged. The SettingsFile fixture
 * gives each file test its own HOME, so settings_path, save_settings and load_saved_settings act
 * on a file under that folder.
 */
#include "config/settings.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "config/settings_support.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace settings_support;

// One row of the reader table: a name for failure messages, the input text, and the record it must
// give.
struct ReadCase {
    std::string name;
    std::string text;
    std::optional<SavedSettings> expected;  // none: the text is refused
};

TEST(SettingsReader, Table) {
    SavedSettings full{
        "h\"\\\n\xC3\xA9",       4001,         "key", "direct", "wss://r", "quic://q:1",
        18446744073709551615ull, "quic://t:2", "gw"};
    // What a three-element array gives: its positions fill host, port and api_key in that order.
    SavedSettings first_three;
    first_three.host = "h";
    first_three.port = 1;
    first_three.api_key = "k";
    // The rows show that the text must be one object, or an array of three or nine positional
    // values (two and ten are refused). A null counts as absent, one bad known field refuses the
    // whole text, and a repeated known key is refused. Unknown keys are skipped whatever they
    // hold, including deep nesting and numbers beyond a double's range. Known numeric fields take
    // only plain non-negative integers that fit their type.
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
             // An empty string is a present value, unlike null, which gives the same record as an
             // empty object.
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
             // The escaped quote stays inside the string, so number-like text in strings is read
             // as text and is never treated as a number.
             SavedSettings s;
             s.host = "a\"1e999";
             return s;
         }()},
        {"host with slash", R"({"host":"a\/b"})",
         [] {
             // The \/ escape decodes to a plain slash.
             SavedSettings s;
             s.host = "a/b";
             return s;
         }()},
    };
    // ASSERT on acceptance stops at the first row that is accepted or refused wrongly, because
    // comparing records would then dereference an empty optional. EXPECT lets a record mismatch be
    // reported while the remaining rows are still checked.
    for (const auto& c : cases) {
        auto got = parse_saved_settings(c.text);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(*got, *c.expected) << c.name;
        }
    }
}

// Eleven lines are the two braces plus nine fields, in fixed order with a two-space indent. An
// absent field is written as null, and there is no newline after the closing brace.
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
        // Requiring the key before the value and ",\n" after it pins the escaped text to the
        // api_key line.
        EXPECT_NE(text.find("\"api_key\": " + escaped + ",\n"), std::string::npos) << text;
        // Each rendered text must parse back to the same value, so the writer's escapes are ones
        // the reader accepts.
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
    // Port 0 and depth 0 are present values at their lower bound, while remote and tunnel_quic_url
    // stay absent, so the round trip covers both kinds.
    SavedSettings s{"h", 0, "secret", "quic", std::nullopt, "quic://q:1", 0, std::nullopt, "gw"};
    ASSERT_TRUE(save_settings(s));
    EXPECT_EQ(load_saved_settings(), s);
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // Only the owner may read or write the saved file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file holds the rendered text exactly, with no trailing newline.
    EXPECT_FALSE(read(file()).ends_with("\n"));
}

TEST_F(SettingsFile, PlainFileInPlaceOfAFolderIsAnError) {
    // A plain file where the .config folder belongs stops the save from creating its folders.
    write(home_ / ".config", "not a folder");
    auto result = save_settings(only_port(1));
    ASSERT_FALSE(result);
    // The error message carries the operating system's error text.
    EXPECT_NE(result.error().message().find("(os error "), std::string::npos)
        << result.error().message();
    EXPECT_EQ(read(home_ / ".config"), "not a folder");
}

// Loading never fails. A missing file, a folder in the file's place, or a text the reader refuses
// each give the all-absent record.
TEST_F(SettingsFile, UnusableFilesLoadAsAllAbsent) {
    EXPECT_EQ(load_saved_settings(), SavedSettings{});  // missing
    fs::create_directories(file());                     // a folder in its place
    EXPECT_EQ(load_saved_settings(), SavedSettings{});
    fs::remove(file());
    write(file(), "{\"port\": 70000}");
    EXPECT_EQ(load_saved_settings(), SavedSettings{});
    // A trailing newline is allowed whitespace, so a hand-edited file still loads.
    write(file(), "{\"port\": 7}\n");
    EXPECT_EQ(load_saved_settings(), only_port(7));
}

TEST_F(SettingsFile, NoHomeReadsAndWritesNothing) {
    ::unsetenv("HOME");
    EXPECT_EQ(load_saved_settings(), SavedSettings{});
    // Without HOME, saving reports success yet writes nothing.
    EXPECT_TRUE(save_settings(only_port(1)));
    EXPECT_FALSE(fs::exists(home_ / ".config"));
}

TEST_F(SettingsFile, EmptyHomeUsesTheWorkingFolder) {
    auto cwd = fs::current_path();
    // The relative path from an empty HOME is resolved against the working folder, so that folder
    // is moved into home_ first.
    fs::current_path(home_);
    ::setenv("HOME", "", 1);
    EXPECT_TRUE(save_settings(only_port(9)));
    EXPECT_EQ(load_saved_settings(), only_port(9));
    // The working folder is put back before the check, so file(), built from home_, shows where
    // the save landed.
    fs::current_path(cwd);
    EXPECT_TRUE(fs::exists(file()));
}

// When protocol is present it replaces args.protocol, and direct becomes true only for the exact
// text "direct": "Direct" gives false. When protocol is absent, both protocol and direct keep
// their earlier values.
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
    // Present values replace the arguments even when empty or zero, and an absent host keeps the
    // command-line value.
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
    // With protocol absent, args.protocol keeps the value the fresh Args was made with.
    EXPECT_EQ(args.protocol, "quic");
}

}  // namespace
}  // namespace tarnwick
