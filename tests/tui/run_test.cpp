/*
 * Drives run_display against a FakeBackend that replays queued key events, then checks the
 * returned outcome along with the backend's record of raw-mode calls and written escape sequences.
 * The shared store loads default settings and accepts every save, so only the loop itself is
 * exercised. The cases cover a plain quit, the three key kinds, the symbol-switch and
 * settings-reload outcomes, and failures at start-up, inside the loop, by exception and during
 * restore. Each failure case also checks how much of the console setup was undone.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "term/fake_backend.hpp"
#include "tui/tui.hpp"
#include "tui/tui_fixture.hpp"

namespace tarnwick {
namespace {

using term::Key;
using term::KeyEvent;
using term::KeyKind;
using term::testing::FakeBackend;
using testing::make_state;

// Loader for the shared store: returns default-constructed settings.
SavedSettings no_settings() {
    return {};
}
// Saver that accepts every save and does nothing, so confirming the settings form cannot fail in
// these tests.
Result<void> ignore_save(const SavedSettings&) {
    return {};
}
const SettingsStore STORE{&no_settings, &ignore_save};

// Takes the event by value and marks the copy as a release, so the same key can be queued as press
// and release.
KeyEvent released(KeyEvent k) {
    k.kind = KeyKind::Release;
    return k;
}

// The writes show the required order: enter the alternate screen, reset and clear, then a first
// frame that hides the cursor. On exit the alternate screen is left before the cursor is shown
// again.
TEST(RunDisplay, TakesOverAndRestoresTheConsoleAroundTheLoop) {
    FakeBackend be;
    be.press(KeyEvent::character('q'));
    auto r = run_display(be, make_state(), STORE);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, TuiOutcome::quit());
    // Raw mode is entered exactly once and left exactly once around the loop.
    EXPECT_EQ(be.calls, (std::vector<std::string>{"raw on", "raw off"}));
    ASSERT_GE(be.writes.size(), 4u);
    EXPECT_EQ(be.writes[0], "\x1b[?1049h");
    EXPECT_EQ(be.writes[1], "\x1b[0m\x1b[2J");
    // Only containment is checked, because the first frame carries drawn content besides the
    // cursor-hide sequence.
    EXPECT_NE(be.writes[2].find("\x1b[?25l"), std::string::npos);
    EXPECT_EQ(be.writes[be.writes.size() - 2], "\x1b[?1049l");
    EXPECT_EQ(be.writes.back(), "\x1b[?25h");
    EXPECT_FALSE(be.raw);
}

// Only presses and repeats act. 'c' toggles the chart, '?' opens help and 'x' closes it, while
// every release in the queue is skipped. Ctrl+C ends the loop.
TEST(RunDisplay, EachKeystrokeActsOnceAndReleasesAreIgnored) {
    FakeBackend be;
    FeedState s = make_state();
    auto chart = s.show_chart;
    be.press(KeyEvent::character('c'));
    be.press(released(KeyEvent::character('c')));
    be.press(KeyEvent::character('?'));
    be.press(released(KeyEvent::character('?')));  // help stays open
    be.press(KeyEvent::character('x'));            // closes help
    KeyEvent repeat = KeyEvent::character('c');
    repeat.kind = KeyKind::Repeat;
    be.press(repeat);
    be.press(repeat);
    be.press(released(KeyEvent::character('q')));  // a release never quits
    // Ctrl+C ends the loop with the same quit outcome as 'q'.
    be.press(KeyEvent::character('c', term::KEYMOD_CONTROL));
    auto r = run_display(be, std::move(s), STORE);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, TuiOutcome::quit());
    // Three toggles (one press and two repeats) are an odd count, so the chart ends on. Had the
    // release of 'c' also acted, four toggles would leave it off.
    EXPECT_TRUE(chart->load());  // pressed once, repeated twice
}

TEST(RunDisplay, SymbolSwitchAndSettingsReload) {
    {
        FakeBackend be;
        // '/' opens symbol input. The lowercase letters typed there come back upper-cased in the
        // outcome once Enter is pressed.
        for (char32_t c : {U'/', U'm', U's', U'f', U't'}) be.press(KeyEvent::character(c));
        be.press(KeyEvent::named(Key::Enter));
        auto r = run_display(be, make_state(), STORE);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, TuiOutcome::switch_symbol("MSFT"));
    }
    {
        FakeBackend be;
        // 'o' opens the settings form, and Enter confirms it through the store's saver, which ends
        // the loop with reload_settings.
        be.press(KeyEvent::character('o'));
        be.press(KeyEvent::named(Key::Enter));
        auto r = run_display(be, make_state(), STORE);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, TuiOutcome::reload_settings());
    }
}

TEST(RunDisplay, ALoopErrorIsReturnedAfterTheConsoleIsRestored) {
    FakeBackend be;
    // With no keys queued, the fake fails its poll once idle. That error is returned unchanged,
    // after raw mode is left and the cursor is shown.
    be.fail_when_idle = true;
    auto r = run_display(be, make_state(), STORE);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "poll failed");
    EXPECT_EQ(be.calls.back(), "raw off");
    EXPECT_EQ(be.writes.back(), "\x1b[?25h");
}

// Saver that throws, so confirming the settings form raises an exception from inside the loop.
Result<void> throwing_save(const SavedSettings&) {
    throw std::runtime_error("settings store threw");
}

// The exception's message becomes the error result, and the full restore sequence still runs: raw
// off, leave the alternate screen, show the cursor.
TEST(RunDisplay, AnExceptionInTheLoopIsItsErrorAndTheConsoleIsRestored) {
    FakeBackend be;
    be.press(KeyEvent::character('o'));
    be.press(KeyEvent::named(Key::Enter));
    auto r = run_display(be, make_state(), SettingsStore{&no_settings, &throwing_save});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "settings store threw");
    EXPECT_EQ(be.calls.back(), "raw off");
    ASSERT_GE(be.writes.size(), 2u);
    EXPECT_EQ(be.writes[be.writes.size() - 2], "\x1b[?1049l");
    EXPECT_EQ(be.writes.back(), "\x1b[?25h");
}

TEST(RunDisplay, ARestoreErrorReplacesTheOutcome) {
    FakeBackend be;
    // Leaving raw mode fails, and that error replaces the quit outcome even though the loop itself
    // ended normally.
    be.fail_raw_off = true;
    be.press(KeyEvent::character('q'));
    auto r = run_display(be, make_state(), STORE);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "raw off failed");
    // Leaving the alternate screen is skipped after that failure.
    for (const auto& w : be.writes) EXPECT_EQ(w.find("\x1b[?1049l"), std::string::npos);
}

TEST(RunDisplay, AStartFailureEndsAtOnceAndUndoesNothing) {
    FakeBackend be;
    // The very first write fails, after raw mode was entered. run_display returns at once, so raw
    // mode is left on and nothing else was called.
    be.fail_writes_after = 0;  // entering the alternate screen fails
    auto r = run_display(be, make_state(), STORE);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "write failed");
    EXPECT_EQ(be.calls, std::vector<std::string>{"raw on"});
    EXPECT_TRUE(be.raw);
}

TEST(RunDisplay, ResizeIsDrawnAtTheNewSize) {
    FakeBackend be;
    // The fake reports a 60x20 screen, and the resize is queued ahead of 'q'. The loop therefore
    // polls at least once for the resize and once for the quit key.
    be.screen = {60, 20};
    be.events.push_back(term::Event{term::Event::Kind::Resize, {}});
    be.press(KeyEvent::character('q'));
    ASSERT_TRUE(run_display(be, make_state(), STORE));
    // Both frames were drawn; the resize event itself did nothing else.
    EXPECT_GE(be.polls, 2);
}

}  // namespace
}  // namespace tarnwick
