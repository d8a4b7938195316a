#include <exception>
#include <optional>
#include <utility>

#include "log/writer.hpp"
#include "term/terminal.hpp"
#include "tui/frame.hpp"
#include "tui/tui.hpp"

namespace tarnwick {

namespace {

// Each step that fails ends the start; the steps done before it stay in force.
Result<void> enter_terminal(term::Backend& backend, std::optional<term::Terminal>& terminal) {
    if (auto r = backend.enable_raw_mode(); !r) return r;
    if (auto r = backend.write(term::ENTER_ALTERNATE_SCREEN); !r) return r;
    terminal.emplace(backend);
    return terminal->clear();
}

// A failure here replaces whatever the loop produced.
Result<TuiOutcome> restore_terminal(term::Backend& backend, std::optional<term::Terminal>& terminal,
                                    Result<TuiOutcome> result) {
    if (auto r = backend.disable_raw_mode(); !r) {
        result = std::unexpected(r.error());
    } else if (auto w = backend.write(term::LEAVE_ALTERNATE_SCREEN); !w) {
        result = std::unexpected(w.error());
    }
    terminal.reset();  // shows the cursor again
    return result;
}

Result<TuiOutcome> run_loop(term::Terminal& terminal, term::Backend& backend,
                            const FeedState& state, const SettingsStore& store) {
    UiMode mode;
    std::uint64_t seen_update_count = 0;
    MetricsSnapshot last_snapshot;
    for (;;) {
        if (auto r = draw_frame(terminal, state, seen_update_count, last_snapshot, mode); !r)
            return std::unexpected(r.error());
        auto ready = backend.poll(EVENT_POLL_TIMEOUT);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) continue;
        auto event = backend.read();
        if (!event) return std::unexpected(event.error());
        // Releases are ignored so that each keystroke acts once; a resize shows at the
        // next draw, which takes the new size.
        if (event->kind != term::Event::Kind::Key || event->key.kind == term::KeyKind::Release)
            continue;
        if (auto outcome = handle_key_event(event->key, mode, state, store)) return *outcome;
    }
}

// An exception out of the loop becomes its error, so the console is restored all the same.
Result<TuiOutcome> guarded_loop(term::Terminal& terminal, term::Backend& backend,
                                const FeedState& state, const SettingsStore& store) {
    try {
        return run_loop(terminal, backend, state, store);
    } catch (const std::exception& e) {
        return fail(e.what());
    } catch (...) {
        return fail("unknown exception");
    }
}

}  // namespace

Result<TuiOutcome> run_display(term::Backend& backend, FeedState state,
                               const SettingsStore& store) {
    std::optional<term::Terminal> terminal;
    // Log write failures wait until the screen is the shell's again.
    log::hold_console();
    if (auto r = enter_terminal(backend, terminal); !r) {
        log::release_console();
        return std::unexpected(r.error());
    }
    Result<TuiOutcome> result = guarded_loop(*terminal, backend, state, store);
    result = restore_terminal(backend, terminal, std::move(result));
    log::release_console();
    return result;
}

Result<TuiOutcome> run_tui(FeedState state) {
    term::TtyBackend backend;
    return run_display(backend, std::move(state));
}

}  // namespace tarnwick
