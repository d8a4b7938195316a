/*
 * Parses log filter directives and decides, per event, whether its level passes. Directives stay
 * sorted by tried_before, so enabled() can stop at the first one whose target is a prefix of the
 * event's target; when none matches, the event is dropped. add() keeps at most one directive per
 * target, and the newest one wins.
 */
#include "log/filter.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/cli.hpp"

namespace tarnwick::log {

namespace {

// ASCII-only case folding: only A-Z are lowered, and every other byte must match exactly.
bool equals_ignore_case(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Directives are tried in this order: targeted before untargeted, a longer target
// before a shorter one, equal lengths by text.
bool tried_before(const Directive& a, const Directive& b) noexcept {
    // Example: "tarnwick::ibkr" sorts before "tarnwick", which sorts before an untargeted
    // directive, so the most specific match is met first.
    if (a.target.has_value() != b.target.has_value()) return a.target.has_value();
    if (!a.target) return false;
    if (a.target->size() != b.target->size()) return a.target->size() > b.target->size();
    return *a.target < *b.target;
}

Error level_error() {
    return Error(std::string(LEVEL_ERROR_TEXT)).context(std::string(LEVEL_ERROR_TEXT));
}

}  // namespace

std::optional<LevelFilter> parse_level_filter(std::string_view text) noexcept {
    if (auto number = cli::parse_unsigned(text)) {
        // A number above 5 is rejected outright and is not tried as a word.
        if (*number <= 5) return static_cast<LevelFilter>(*number);
        return std::nullopt;
    }
    static constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> words = {{
        {"off", LevelFilter::Off},
        {"error", LevelFilter::Error},
        {"warn", LevelFilter::Warn},
        {"info", LevelFilter::Info},
        {"debug", LevelFilter::Debug},
        {"trace", LevelFilter::Trace},
    }};
    for (const auto& [word, level] : words)
        if (equals_ignore_case(text, word)) return level;
    return std::nullopt;
}

Result<Directive> parse_directive(std::string_view text) {
    auto eq = text.find('=');
    if (eq == std::string_view::npos) {
        if (auto level = parse_level_filter(text)) return Directive{std::nullopt, *level};
        // Text with no '=' that is not a level becomes a bare target at Trace, e.g.
        // "tarnwick::ibkr".
        return Directive{std::string(text), LevelFilter::Trace};
    }
    std::string_view target = text.substr(0, eq);
    std::string_view level_text = text.substr(eq + 1);
    if (level_text.find('=') != std::string_view::npos)
        return fail("invalid filter directive: too many '=' in filter directive, expected 0 or 1");
    Directive directive;
    // An empty target, as in "=warn", gives an untargeted directive.
    if (!target.empty()) directive.target = std::string(target);
    if (level_text.empty()) {
        directive.level = LevelFilter::Trace;
    } else if (auto level = parse_level_filter(level_text)) {
        directive.level = *level;
    } else {
        return fail(level_error());
    }
    return directive;
}

void LogFilter::add(Directive directive) {
    auto same = std::find_if(directives_.begin(), directives_.end(),
                             [&](const Directive& d) { return d.target == directive.target; });
    // Two untargeted directives also compare equal here, so a later bare level replaces an earlier
    // one.
    if (same != directives_.end()) directives_.erase(same);
    auto at = std::upper_bound(directives_.begin(), directives_.end(), directive, tried_before);
    directives_.insert(at, std::move(directive));
}

bool LogFilter::enabled(Level level, std::string_view target) const noexcept {
    for (const auto& d : directives_)
        if (!d.target || target.starts_with(*d.target)) return passes(level, d.level);
    return false;
}

LevelFilter LogFilter::max_level() const noexcept {
    auto most = LevelFilter::Off;
    for (const auto& d : directives_)
        if (static_cast<int>(d.level) > static_cast<int>(most)) most = d.level;
    return most;
}

}  // namespace tarnwick::log
