/*
 * Checks handle_key_event in each of the display's modes. In Normal mode, keys quit, toggle the
 * chart or LULD, step the display depth, or open the symbol prompt, help or settings; help closes
 * on any key. The symbol prompt edits, upper-cases and trims its text and then yields a switch
 * outcome. The settings form moves focus, edits fields, checks the port and saves through a
 * SettingsStore. Each case starts from make_state and a UiMode, then reads the returned optional
 * outcome, the FeedState's atomics and the active UiMode alternative.
 */
#include "tui/key_handling.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/tui_fixture.hpp"

#include "support/param_case_name.hpp"

namespace tarnwick {
namespace {

using term::Key;
using term::KeyEvent;
using testing::make_state;

const auto CTRL = term::KEYMOD_CONTROL;
const auto ALT = term::KEYMOD_ALT;
const auto SHIFT = term::KEYMOD_SHIFT;

// Builds a KeyEvent for a typed character with optional modifiers; named() below builds one for a
// key such as Enter or Tab.
KeyEvent ch(char32_t c, std::uint8_t m = term::KEYMOD_NONE) {
    return KeyEvent::character(c, m);
}
KeyEvent named(Key k) {
    return KeyEvent::named(k);
}

// Records what the dialog loads and saves instead of touching a settings file.
struct FakeStore {
    // These members are static because SettingsStore holds plain function pointers, so every test
    // in the process shares them; store() resets them, and a test must call it before inspecting
    // them.
    static inline SavedSettings on_disk;
    static inline std::vector<SavedSettings> saved;
    static inline bool save_fails = false;
    static SavedSettings load() { return on_disk; }
    static Result<void> save(const SavedSettings& s) {
        saved.push_back(s);
        // The save is recorded before the failure is returned, so a failing save still shows in
        // saved.
        if (save_fails) return fail("disk full");
        return {};
    }
    static SettingsStore store() {
        on_disk = {};
        saved.clear();
        save_fails = false;
        return SettingsStore{&load, &save};
    }
};

// Holds the expected state after one key from Normal mode; mode_index is the variant index,
// compared with the constants below.
struct NormalCase {
    const char* what;
    KeyEvent key;
    bool quits;
    bool chart;         // show_chart afterwards (starts false)
    bool luld;          // show_luld afterwards (starts false)
    std::size_t depth;  // display depth afterwards (starts 5, max 10)
    int mode_index;     // UiMode alternative afterwards
};

class NormalMode : public ::testing::TestWithParam<NormalCase> {};

TEST_P(NormalMode, KeyActs) {
    const NormalCase& c = GetParam();
    FeedState s = make_state();
    s.display_depth->store(5);
    s.max_depth = 10;
    UiMode mode;
    const auto out = handle_key_event(c.key, mode, s, FakeStore::store());
    EXPECT_EQ(out.has_value(), c.quits) << c.what;
    if (out) {
        EXPECT_EQ(*out, TuiOutcome::quit()) << c.what;
    }
    EXPECT_EQ(s.show_chart->load(), c.chart) << c.what;
    EXPECT_EQ(s.show_luld->load(), c.luld) << c.what;
    EXPECT_EQ(s.display_depth->load(), c.depth) << c.what;
    // mode.value is a std::variant, and its index tells which alternative is active.
    EXPECT_EQ(static_cast<int>(mode.value.index()), c.mode_index) << c.what;
}

// These must match the order of UiMode's alternatives.
constexpr int NORMAL = 0, SYMBOL = 1, HELP = 2, SETTINGS = 3;

// Per the table, Shift or Control stops q from quitting while Alt does not; Control+c quits but
// not with Shift added; Alt+c and Control+l still toggle; Esc and Enter do nothing in Normal mode.
INSTANTIATE_TEST_SUITE_P(
    Table, NormalMode,
    ::testing::Values(
        NormalCase{"q quits", ch('q'), true, false, false, 5, NORMAL},
        NormalCase{"Q does nothing", ch('Q', SHIFT), false, false, false, 5, NORMAL},
        NormalCase{"Control+q does nothing", ch('q', CTRL), false, false, false, 5, NORMAL},
        NormalCase{"Alt+q quits", ch('q', ALT), true, false, false, 5, NORMAL},
        NormalCase{"Control+c quits", ch('c', CTRL), true, false, false, 5, NORMAL},
        NormalCase{"Control+Shift+c does nothing", ch('c', CTRL | SHIFT), false, false, false, 5,
                   NORMAL},
        NormalCase{"c toggles the chart", ch('c'), false, true, false, 5, NORMAL},
        NormalCase{"Alt+c toggles the chart", ch('c', ALT), false, true, false, 5, NORMAL},
        NormalCase{"l toggles LULD", ch('l'), false, false, true, 5, NORMAL},
        NormalCase{"Control+l toggles LULD", ch('l', CTRL), false, false, true, 5, NORMAL},
        NormalCase{"+ raises the depth", ch('+'), false, false, false, 6, NORMAL},
        NormalCase{"= raises the depth", ch('='), false, false, false, 6, NORMAL},
        NormalCase{"- lowers the depth", ch('-'), false, false, false, 4, NORMAL},
        NormalCase{"/ opens the prompt", ch('/'), false, false, false, 5, SYMBOL},
        NormalCase{"s opens the prompt", ch('s'), false, false, false, 5, SYMBOL},
        NormalCase{"? opens help", ch('?'), false, false, false, 5, HELP},
        NormalCase{"h opens help", ch('h'), false, false, false, 5, HELP},
        NormalCase{"o opens settings", ch('o'), false, false, false, 5, SETTINGS},
        NormalCase{"Esc does nothing", named(Key::Esc), false, false, false, 5, NORMAL},
        NormalCase{"Enter does nothing", named(Key::Enter), false, false, false, 5, NORMAL},
        NormalCase{"other letters do nothing", ch('x'), false, false, false, 5, NORMAL}),
    [](const auto& info) { return param_case_name(info.index, info.param.what); });

TEST(NormalMode, DepthStaysWithinItsBounds) {
    FeedState s = make_state();
    s.max_depth = 3;
    UiMode mode;
    s.display_depth->store(3);
    // The depth stays between 1 and max_depth: a raise at the bound and a lowering at 1 are both
    // dropped, and from 7 with a bound of 3 only lowering works, down to 6.
    handle_key_event(ch('+'), mode, s);
    EXPECT_EQ(s.display_depth->load(), 3u);
    s.display_depth->store(1);
    handle_key_event(ch('-'), mode, s);
    EXPECT_EQ(s.display_depth->load(), 1u);
    // A depth above the bound from the options can only go down.
    s.display_depth->store(7);
    handle_key_event(ch('+'), mode, s);
    EXPECT_EQ(s.display_depth->load(), 7u);
    handle_key_event(ch('-'), mode, s);
    EXPECT_EQ(s.display_depth->load(), 6u);
}

// Every key the help lists acts as its line says, with Control too unless its binding says
// otherwise; the effects are spelt here, apart from the table.
TEST(NormalMode, EveryKeyTheHelpListsDoesItsCommand) {
    // Walks the key table the help is built from and tries each key with no modifier and with
    // Control; the effect is expected only when the key is unmodified or the binding is marked
    // WithControl::Acts.
    for (const KeyBinding& binding : kKeyBindings) {
        for (char key : binding.keys) {
            for (const std::uint8_t mods : {std::uint8_t{term::KEYMOD_NONE}, std::uint8_t{CTRL}}) {
                SCOPED_TRACE(::testing::Message() << "'" << key << "' modifiers " << int(mods));
                FeedState s = make_state();
                s.display_depth->store(5);
                s.max_depth = 10;
                UiMode mode;
                const auto out = handle_key_event(ch(static_cast<char32_t>(key), mods), mode, s);
                const bool acts =
                    mods == term::KEYMOD_NONE || binding.with_control == WithControl::Acts;
                const bool quit = out == std::optional(TuiOutcome::quit());
                // Control+c quits whatever the binding for c says, so its usual check is skipped.
                if (key == 'c' && mods == CTRL) {
                    EXPECT_TRUE(quit);  // the one key the help leaves out
                    continue;
                }
                // The depth starts at 5 with room both ways, so 6 or 4 shows a single step.
                const std::size_t depth = s.display_depth->load();
                const auto expect = [&](bool done) { EXPECT_EQ(done, acts) << binding.help; };
                switch (binding.command) {
                    case KeyCommand::ChangeSymbol:
                        expect(mode.is<UiMode::SymbolInput>());
                        break;
                    case KeyCommand::IncreaseDepth:
                        expect(depth == 6);
                        break;
                    case KeyCommand::DecreaseDepth:
                        expect(depth == 4);
                        break;
                    case KeyCommand::ToggleLuld:
                        expect(s.show_luld->load());
                        break;
                    case KeyCommand::ToggleChart:
                        expect(s.show_chart->load());
                        break;
                    case KeyCommand::Settings:
                        expect(mode.is<UiMode::Settings>());
                        break;
                    case KeyCommand::Help:
                        expect(mode.is<UiMode::Help>());
                        break;
                    case KeyCommand::Quit:
                        expect(quit);
                        break;
                }
            }
        }
    }
}

TEST(HelpMode, AnyKeyClosesItAndDoesNothingElse) {
    FeedState s = make_state();
    // q, Control+c and c are among these keys to show that closing help consumes the key: there is
    // no quit and no chart toggle.
    for (KeyEvent k : {ch('q'), ch('c', CTRL), ch('c'), named(Key::Esc), named(Key::Up)}) {
        UiMode mode{UiMode::Help{}};
        EXPECT_FALSE(handle_key_event(k, mode, s));
        EXPECT_TRUE(mode.is<UiMode::Normal>());
        EXPECT_FALSE(s.show_chart->load());
    }
}

// Feeds the keys to a new symbol prompt and stops at the first outcome; returns the prompt's text,
// or "<closed>" once the mode has left SymbolInput.
std::string typed(const std::vector<KeyEvent>& keys, UiMode& mode, std::optional<TuiOutcome>& out) {
    FeedState s = make_state();
    mode.value = UiMode::SymbolInput{};
    for (const KeyEvent& k : keys) {
        out = handle_key_event(k, mode, s);
        if (out) break;
    }
    const auto* input = std::get_if<UiMode::SymbolInput>(&mode.value);
    return input ? input->text : std::string("<closed>");
}

TEST(SymbolInput, TypingEditingAndLimits) {
    struct Case {
        const char* what;
        std::vector<KeyEvent> keys;
        std::string text;
    };
    // A worked limit: nine 'A's are nine bytes, under the 10-byte limit, so the four-byte emoji is
    // still appended, making 13 bytes, and the 'b' after it is refused. Only ASCII letters are
    // upper-cased while typing, and Control+c is typed as a plain letter.
    const std::vector<Case> cases{
        {"letters are upper-cased", {ch('a'), ch('b'), ch('a'), ch('t')}, "ABAT"},
        {"backspace removes the last character", {ch('a'), ch('b'), named(Key::Backspace)}, "A"},
        {"backspace on empty", {named(Key::Backspace)}, ""},
        {"backspace removes a whole multi-byte character",
         {ch('a'), ch(U'é'), named(Key::Backspace)},
         "A"},
        {"non-ASCII left as typed", {ch(U'ß'), ch(U'é')}, "ßé"},
        {"q and Control+c are typed", {ch('q'), ch('c', CTRL)}, "QC"},
        {"an eleventh character is not appended", std::vector<KeyEvent>(11, ch('x')),
         std::string(10, 'X')},
        {"the byte limit is checked before a multi-byte character",
         {ch('a'), ch('a'), ch('a'), ch('a'), ch('a'), ch('a'), ch('a'), ch('a'), ch('a'), ch(U'😀'),
          ch('b')},
         "AAAAAAAAA😀"},
        {"named keys type nothing", {named(Key::Up), named(Key::Tab), ch('a')}, "A"},
    };
    for (const Case& c : cases) {
        UiMode mode;
        std::optional<TuiOutcome> out;
        EXPECT_EQ(typed(c.keys, mode, out), c.text) << c.what;
        EXPECT_FALSE(out) << c.what;
    }
}

TEST(SymbolInput, EnterAndEsc) {
    struct Case {
        const char* what;
        std::vector<KeyEvent> keys;
        std::optional<TuiOutcome> outcome;
    };
    // On Enter the text is trimmed and fully upper-cased, so "ßé" becomes "SSÉ"; empty or blank
    // text, and Esc, return to Normal with no outcome.
    const std::vector<Case> cases{
        {"enter switches",
         {ch('m'), ch('s'), ch('f'), ch('t'), named(Key::Enter)},
         TuiOutcome::switch_symbol("MSFT")},
        {"spaces around are trimmed",
         {ch(' '), ch('a'), ch(' '), named(Key::Enter)},
         TuiOutcome::switch_symbol("A")},
        {"full upper-casing on enter",
         {ch(U'ß'), ch(U'é'), named(Key::Enter)},
         TuiOutcome::switch_symbol("SSÉ")},
        {"empty text returns to the main screen", {named(Key::Enter)}, std::nullopt},
        {"blank text returns to the main screen",
         {ch(' '), ch(' '), named(Key::Enter)},
         std::nullopt},
        {"esc drops the text", {ch('a'), named(Key::Esc)}, std::nullopt},
    };
    for (const Case& c : cases) {
        UiMode mode;
        std::optional<TuiOutcome> out;
        const std::string left = typed(c.keys, mode, out);
        EXPECT_EQ(out, c.outcome) << c.what;
        if (!c.outcome) {
            EXPECT_EQ(left, "<closed>") << c.what;
            EXPECT_TRUE(mode.is<UiMode::Normal>()) << c.what;
        }
    }
}

UiMode settings_mode(const FeedState& s) {
    return UiMode{UiMode::Settings{settings_form_from(s)}};
}
// std::get throws if the mode is not Settings, so callers must have the dialog open.
SettingsForm& form_of(UiMode& m) {
    return std::get<UiMode::Settings>(m.value).form;
}

TEST(SettingsMode, OpensPrefilledFromTheFeedState) {
    FeedState s = make_state();
    s.protocol = "ws";
    s.remote = "wss://r/x";
    s.quic_url = "quic://r:4433";
    s.host = "10.0.0.1";
    s.port = 7497;
    s.api_key = "k";
    UiMode mode;
    handle_key_event(ch('o'), mode, s);
    // The port is shown as text, and focus starts at 0.
    EXPECT_EQ(form_of(mode),
              (SettingsForm{"ws", "wss://r/x", "quic://r:4433", "10.0.0.1", "7497", "k", 0}));
}

// The dialog opens with the options a run starts from, every field filled on the way.
TEST(SettingsMode, OpensWithTheOptionsOfANewRun) {
    Args given;
    given.protocol = "ws";
    given.remote = "wss://r/x";
    given.quic_url = "quic://r:4433";
    given.host = "10.0.0.1";
    given.port = 7497;
    given.api_key = "k";
    given.direct = true;  // the option value shows, not the run's protocol
    const struct {
        const char* name;
        Args args;
        SettingsForm form;
    } cases[] = {
        {"given", given, {"ws", "wss://r/x", "quic://r:4433", "10.0.0.1", "7497", "k", 0}},
        {"defaults",
         Args{},
         {"quic", DEFAULT_REMOTE_URL, DEFAULT_QUIC_URL, "127.0.0.1", "4001", "", 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // new_feed_state builds the state a run with these options starts from, so the form shows
        // what Args held, or the defaults when Args is left empty.
        const FeedState s = new_feed_state("ABAT", c.args).state;
        UiMode mode;
        handle_key_event(ch('o'), mode, s);
        EXPECT_EQ(form_of(mode), c.form);
    }
}

TEST(SettingsMode, FocusMovesAndFieldsEdit) {
    FeedState s = make_state();
    UiMode mode = settings_mode(s);
    handle_key_event(named(Key::BackTab), mode, s);
    EXPECT_EQ(form_of(mode).focus, 5);  // back from Protocol to API Key
    handle_key_event(named(Key::Tab), mode, s);
    EXPECT_EQ(form_of(mode).focus, 0);  // forward from API Key to Protocol
    // Four tabs from Protocol reach field 4, the port.
    for (int i = 0; i < 4; ++i) handle_key_event(named(Key::Tab), mode, s);
    EXPECT_EQ(form_of(mode).focus, 4);
    form_of(mode).port.clear();
    // "12" and then Backspace leave "1"; q and Control+c go into the field as characters rather
    // than acting as commands.
    for (KeyEvent k : {ch('1'), ch('2'), named(Key::Backspace), ch('q'), ch('c', CTRL)})
        handle_key_event(k, mode, s);
    EXPECT_EQ(form_of(mode).port, "1qc");  // typed as is, not upper-cased
    EXPECT_TRUE(mode.is<UiMode::Settings>());

    // The 64-byte limit is checked before the character, so a field can end at 67 bytes.
    std::string& field = form_of(mode).port;
    field = std::string(63, 'x');
    // 63 bytes is under the limit, so the four-byte emoji goes in and makes 67; at 67 or 64 bytes
    // a 'y' is refused.
    handle_key_event(ch(U'😀'), mode, s);
    EXPECT_EQ(field.size(), 67u);
    handle_key_event(ch('y'), mode, s);
    EXPECT_EQ(field.size(), 67u);
    field = std::string(64, 'x');
    handle_key_event(ch('y'), mode, s);
    EXPECT_EQ(field.size(), 64u);

    handle_key_event(named(Key::Esc), mode, s);
    EXPECT_TRUE(mode.is<UiMode::Normal>());
}

TEST(SettingsMode, EnterSavesOnlyWithAValidPort) {
    struct Case {
        std::string port;
        std::optional<std::uint16_t> saved;
    };
    // The port accepts ASCII digits with an optional leading '+', leading zeros allowed, for
    // values 0 to 65535; whitespace anywhere, a minus sign, a lone or doubled sign, overflow and a
    // digit outside ASCII are all refused.
    const std::vector<Case> cases{
        {"4001", 4001},
        {"+4001", 4001},
        {"0", 0},
        {"65535", 65535},
        {"007", 7},
        {"65536", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-1", std::nullopt},
        {" 4001", std::nullopt},
        {"40 01", std::nullopt},
        {"4001 ", std::nullopt},
        {"++1", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"٤", std::nullopt},
    };
    for (const Case& c : cases) {
        FeedState s = make_state();
        UiMode mode = settings_mode(s);
        form_of(mode).port = c.port;
        const SettingsStore store = FakeStore::store();
        const auto out = handle_key_event(named(Key::Enter), mode, s, store);
        if (c.saved) {
            EXPECT_EQ(out, TuiOutcome::reload_settings()) << c.port;
            ASSERT_EQ(FakeStore::saved.size(), 1u) << c.port;
            EXPECT_EQ(FakeStore::saved[0].port, c.saved) << c.port;
        } else {
            // A refused port saves nothing and leaves the dialog open with the text as typed, so
            // it can be corrected.
            EXPECT_FALSE(out) << c.port;
            EXPECT_TRUE(FakeStore::saved.empty()) << c.port;
            ASSERT_TRUE(mode.is<UiMode::Settings>()) << c.port;
            EXPECT_EQ(form_of(mode).port, c.port);
        }
    }
}

TEST(SettingsMode, SavingReplacesTheDialogValuesAndKeepsTheRest) {
    FeedState s = make_state();
    UiMode mode = settings_mode(s);
    SettingsForm& f = form_of(mode);
    // Fields are trimmed before saving, which leaves the host and remote blank; the focus value 3
    // plays no part.
    f = SettingsForm{" ws ", "  ", "quic://h:1", "\t", "5000", " key ", 3};
    const SettingsStore store = FakeStore::store();
    FakeStore::on_disk.host = "old";
    FakeStore::on_disk.remote = "wss://old";
    FakeStore::on_disk.depth = 25;
    FakeStore::on_disk.tunnel_quic_url = "quic://t:1";
    FakeStore::on_disk.tunnel_ibkr_host = "gw";
    FakeStore::save_fails = true;  // ignored: the display reloads all the same
    EXPECT_EQ(handle_key_event(named(Key::Enter), mode, s, store), TuiOutcome::reload_settings());
    ASSERT_EQ(FakeStore::saved.size(), 1u);
    SavedSettings want;
    want.protocol = "ws";
    want.quic_url = "quic://h:1";
    want.port = 5000;
    want.api_key = "key";
    // Depth and the tunnel values are not part of the dialog, so they come from what was on disk,
    // while the host and remote on disk are replaced even though the dialog left them blank.
    want.depth = 25;
    want.tunnel_quic_url = "quic://t:1";
    want.tunnel_ibkr_host = "gw";
    EXPECT_EQ(FakeStore::saved[0], want);  // blank host and remote became absent
}

}  // namespace
}  // namespace tarnwick
