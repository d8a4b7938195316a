/*
 * Each Backend call works on public fields that a test sets and reads. calls logs raw-mode changes
 * in order, writes keeps each write that succeeded, events feeds poll and read, and the fail flags
 * turn a call into an error.
 */
#pragma once

// A console stand-in: records what is written and serves scripted events.

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "term/backend.hpp"

namespace tarnwick::term::testing {

class FakeBackend final : public Backend {
  public:
    Result<void> enable_raw_mode() override {
        calls.push_back("raw on");
        // On failure, raw keeps its old value, though the attempt is still logged in calls.
        if (fail_raw_on) return fail("raw on failed");
        raw = true;
        return {};
    }
    Result<void> disable_raw_mode() override {
        calls.push_back("raw off");
        if (fail_raw_off) return fail("raw off failed");
        raw = false;
        return {};
    }
    Result<void> write(std::string_view bytes) override {
        // At 0 this write fails, and so does every later one, since the counter is then never
        // decremented. A failed write is not recorded.
        if (fail_writes_after == 0) return fail("write failed");
        if (fail_writes_after > 0) --fail_writes_after;
        writes.emplace_back(bytes);
        return {};
    }
    Result<Size> size() override { return screen; }
    // The timeout is ignored: poll answers at once from the queue.
    Result<bool> poll(std::chrono::milliseconds) override {
        ++polls;
        if (events.empty()) {
            if (fail_when_idle) return fail("poll failed");
            return false;
        }
        return true;
    }
    Result<Event> read() override {
        Event e = events.front();
        events.pop_front();
        return e;
    }
    [[nodiscard]] bool colors() const override { return use_colors; }
    // Reports a lost screen once, then clears the flag.
    bool take_screen_lost() override { return std::exchange(screen_lost, false); }

    void press(KeyEvent k) { events.push_back(Event{Event::Kind::Key, k}); }
    [[nodiscard]] std::string all_output() const {
        std::string s;
        for (const auto& w : writes) s += w;
        return s;
    }

    Size screen{80, 24};
    bool use_colors = true;
    bool screen_lost = false;
    bool raw = false;
    bool fail_raw_on = false;
    bool fail_raw_off = false;
    bool fail_when_idle = false;
    int fail_writes_after = -1;  // -1: never; n: the write after n more succeeds fails
    int polls = 0;
    std::deque<Event> events;
    std::vector<std::string> writes;
    std::vector<std::string> calls;
};

}  // namespace tarnwick::term::testing
