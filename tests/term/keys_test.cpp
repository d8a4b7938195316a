/*
 * Tests decode_keys, which takes pending input bytes and the time since they arrived. It returns
 * key events, the number of bytes used, and whether the rest waits for a timeout. FRESH and LATE
 * show what an unfinished escape sequence does before and at ESC_SEQUENCE_TIMEOUT. DecodeReads
 * replays a caller that drops the consumed bytes and decodes again after each read and pause,
 * checking that no byte is lost.
 */
#include "term/keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/param_case_name.hpp"

namespace tarnwick::term {
namespace {

using namespace std::chrono_literals;

KeyEvent ch(char32_t c, std::uint8_t m = KEYMOD_NONE) {
    return KeyEvent::character(c, m);
}
KeyEvent named(Key k, std::uint8_t m = KEYMOD_NONE) {
    return KeyEvent::named(k, m);
}
// Gives a copy of `e` with its press kind replaced, for repeat and release events.
KeyEvent kind(KeyEvent e, KeyKind k) {
    e.kind = k;
    return e;
}

struct Case {
    const char* what;
    std::string bytes;
    std::chrono::milliseconds since;
    std::vector<KeyEvent> events;
    // The bytes decode_keys reports as used; the rest stays pending for the next call.
    std::size_t consumed;
};

class DecodeKeys : public ::testing::TestWithParam<Case> {};

TEST_P(DecodeKeys, BytesGiveEvents) {
    const Case& c = GetParam();
    const DecodedKeys d = decode_keys(c.bytes, c.since);
    EXPECT_EQ(d.events, c.events) << c.what;
    EXPECT_EQ(d.consumed, c.consumed) << c.what;
}

constexpr auto FRESH = 0ms;
// LATE is exactly the timeout, so reaching it counts as timed out.
constexpr auto LATE = ESC_SEQUENCE_TIMEOUT;
const auto CTRL = KEYMOD_CONTROL;
const auto ALT = KEYMOD_ALT;
const auto SHIFT = KEYMOD_SHIFT;

// Counts follow the bytes used: ESC[1;5C is 6 bytes, and its 5 means Control while 6 means Control
// and Shift. While fresh, an unfinished sequence consumes 0. Once late, a lone ESC becomes Esc and
// ESC[1; is dropped whole (4). An unknown sequence is swallowed to its final byte, so in ESC[99xq
// only q survives (6). A partial character waits even past the timeout, and a following
// non-continuation byte drops it. The overlong case drops 2 + 70 + 1 = 73 bytes, plus x gives 74.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeKeys,
    ::testing::Values(
        Case{"plain ascii", "ab", FRESH, {ch('a'), ch('b')}, 2},
        Case{"upper case carries shift", "Q", FRESH, {ch('Q', SHIFT)}, 1},
        Case{"enter as CR and LF", "\r\n", FRESH, {named(Key::Enter), named(Key::Enter)}, 2},
        Case{"tab", "\t", FRESH, {named(Key::Tab)}, 1},
        Case{"backtab", "\x1b[Z", FRESH, {named(Key::BackTab, SHIFT)}, 3},
        Case{"backspace DEL and BS",
             "\x7f\x08",
             FRESH,
             {named(Key::Backspace), named(Key::Backspace)},
             2},
        Case{"control letters",
             "\x03\x11\x01",
             FRESH,
             {ch('c', CTRL), ch('q', CTRL), ch('a', CTRL)},
             3},
        Case{"control space", std::string("\0", 1), FRESH, {ch(' ', CTRL)}, 1},
        Case{"arrows CSI",
             "\x1b[A\x1b[B\x1b[C\x1b[D",
             FRESH,
             {named(Key::Up), named(Key::Down), named(Key::Right), named(Key::Left)},
             12},
        Case{"arrows SS3", "\x1bOA\x1bOD", FRESH, {named(Key::Up), named(Key::Left)}, 6},
        Case{"modified arrow", "\x1b[1;5C", FRESH, {named(Key::Right, CTRL)}, 6},
        Case{"delete and page keys",
             "\x1b[3~\x1b[5;2~",
             FRESH,
             {named(Key::Delete), named(Key::PageUp, SHIFT)},
             10},
        Case{"function keys",
             "\x1bOP\x1b[15~",
             FRESH,
             {KeyEvent{Key::F, 1, 0, KeyKind::Press}, KeyEvent{Key::F, 5, 0, KeyKind::Press}},
             8},
        Case{"alt plus char",
             "\x1b"
             "c",
             FRESH,
             {ch('c', ALT)},
             2},
        Case{"alt plus utf-8", "\x1b\xc3\xa9", FRESH, {ch(U'é', ALT)}, 3},
        Case{"utf-8 characters",
             "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
             FRESH,
             {ch(U'é'), ch(U'€'), ch(U'😀')},
             9},
        Case{"lone ESC waits", "\x1b", FRESH, {}, 0},
        Case{"lone ESC after the timeout", "\x1b", LATE, {named(Key::Esc)}, 1},
        Case{"ESC ESC", "\x1b\x1b", LATE, {named(Key::Esc), named(Key::Esc)}, 2},
        Case{"unfinished CSI waits", "a\x1b[1;", FRESH, {ch('a')}, 1},
        Case{"unfinished CSI dropped after the timeout", "\x1b[1;", LATE, {}, 4},
        Case{"ESC [ after the timeout is Alt+[", "\x1b[", LATE, {ch('[', ALT)}, 2},
        Case{"unknown CSI consumed", "\x1b[99xq", FRESH, {ch('q')}, 6},
        Case{"focus report ignored", "\x1b[I\x1b[O", FRESH, {}, 6},
        Case{"mouse report ignored", "\x1b[<0;10;5M", FRESH, {}, 10},
        Case{"broken CSI ends at a control byte", "\x1b[12\x03", FRESH, {ch('c', CTRL)}, 5},
        Case{"partial utf-8 waits", "\xe2\x82", FRESH, {}, 0},
        Case{"partial utf-8 waits past the timeout", "\xe2\x82", LATE, {}, 0},
        Case{"partial utf-8 after ESC waits past the timeout", "\x1b\xc3", LATE, {}, 0},
        Case{"partial utf-8 broken by the next key", "\xe2\x82q", LATE, {ch('q')}, 3},
        Case{"invalid utf-8 dropped",
             "\xff"
             "a\xc0\x80",
             FRESH,
             {ch('a')},
             4},
        Case{"CSI u press repeat release",
             "\x1b[99;5u\x1b[99;1:2u\x1b[99;1:3u",
             FRESH,
             {ch('c', CTRL), kind(ch('c'), KeyKind::Repeat), kind(ch('c'), KeyKind::Release)},
             25},
        Case{"CSI u control shift c", "\x1b[99;6u", FRESH, {ch('c', CTRL | SHIFT)}, 7},
        Case{"modifyOtherKeys", "\x1b[27;5;99~", FRESH, {ch('c', CTRL)}, 10},
        Case{"CSI u enter and escape",
             "\x1b[13u\x1b[27u",
             FRESH,
             {named(Key::Enter), named(Key::Esc)},
             10},
        Case{"overlong sequence dropped",
             "\x1b[" + std::string(70, '1') +
                 "A"
                 "x",
             FRESH,
             {ch('x')},
             74}),
    [](const auto& info) { return param_case_name(info.index, info.param.what); });

// A fresh ESC [ waits and consumes 0, so the caller keeps both bytes and the next call reads all
// three as Up.
TEST(DecodeKeys, SplitSequenceCompletesWhenTheRestArrives) {
    std::string input = "\x1b[";
    DecodedKeys first = decode_keys(input, 0ms);
    EXPECT_TRUE(first.events.empty());
    input.erase(0, first.consumed);
    input += "A";
    DecodedKeys second = decode_keys(input, 0ms);
    EXPECT_EQ(second.events, std::vector<KeyEvent>{named(Key::Up)});
    EXPECT_EQ(second.consumed, input.size());
}

// Reads as the terminal delivers them, with a pause of ESC_SEQUENCE_TIMEOUT or more after
// the reads marked so.
struct Read {
    std::string bytes;
    bool pause_after = false;
};

struct ReadsCase {
    const char* what;
    std::vector<Read> reads;
    std::vector<KeyEvent> events;
};

class DecodeReads : public ::testing::TestWithParam<ReadsCase> {};

TEST_P(DecodeReads, NoByteIsLost) {
    const ReadsCase& c = GetParam();
    std::string pending;
    std::vector<KeyEvent> events;
    // Mimics the caller: it erases what was consumed and keeps the rest for the next call.
    auto decode = [&](std::chrono::milliseconds since) {
        DecodedKeys d = decode_keys(pending, since);
        pending.erase(0, d.consumed);
        events.insert(events.end(), d.events.begin(), d.events.end());
    };
    for (const Read& r : c.reads) {
        pending += r.bytes;
        decode(FRESH);
        // A pause lets the caller decode again past the timeout, which is when a lone ESC turns
        // into a key.
        if (r.pause_after) decode(LATE);
    }
    EXPECT_EQ(events, c.events) << c.what;
    // Nothing may stay pending: each byte must end up in an event or be dropped.
    EXPECT_TRUE(pending.empty()) << c.what;
}

// A partial character left pending over a pause joins the bytes of the next read, even after ESC.
// In the last case the pause ends the ESC on its own, so the later "[A" is two plain characters
// rather than Up.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeReads,
    ::testing::Values(
        ReadsCase{"character split by a pause", {{"\xc3", true}, {"\x98", true}}, {ch(U'Ø')}},
        ReadsCase{"text split by a pause inside a character",
                  {{"55296\xc3", true}, {"\x98s:1\xe2", true}, {"\x82\xac", true}},
                  {ch('5'), ch('5'), ch('2'), ch('9'), ch('6'), ch(U'Ø'), ch('s'), ch(':'), ch('1'),
                   ch(U'€')}},
        ReadsCase{"alt character split by a pause",
                  {{"\x1b\xf0\x9f", true}, {"\x98\x80", true}},
                  {ch(U'😀', ALT)}},
        ReadsCase{"ESC alone still times out",
                  {{"\x1b", true}, {"[A", true}},
                  {named(Key::Esc), ch('['), ch('A', SHIFT)}}),
    [](const auto& info) { return param_case_name(info.index, info.param.what); });

struct TimeoutCase {
    const char* what;
    std::string bytes;
    bool times_out;
};

class RestTimesOut : public ::testing::TestWithParam<TimeoutCase> {};

// rest_times_out is true only when the leftover starts an escape sequence. A partial character,
// even after ESC, waits with no timer.
TEST_P(RestTimesOut, OnlyEscapeSequencesWaitForTheTimeout) {
    const TimeoutCase& c = GetParam();
    EXPECT_EQ(decode_keys(c.bytes, FRESH).rest_times_out, c.times_out) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RestTimesOut,
    ::testing::Values(TimeoutCase{"nothing left", "ab", false},
                      TimeoutCase{"lone ESC", "a\x1b", true},
                      TimeoutCase{"unfinished CSI", "\x1b[1;", true},
                      TimeoutCase{"unfinished SS3", "\x1bO", true},
                      TimeoutCase{"partial character", "\xe2\x82", false},
                      TimeoutCase{"ESC and a partial character", "\x1b\xe2", false}),
    [](const auto& info) { return param_case_name(info.index, info.param.what); });

}  // namespace
}  // namespace tarnwick::term
