#pragma once

// The log filter: directives "target=level" (or a bare level) that decide by target
// prefix which events become lines.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "log/log.hpp"

namespace tarnwick::log {

// A filter level: an event passes when its level number is at most this one.
enum class LevelFilter : std::uint8_t {
    Off = 0,
    Error = 1,
    Warn = 2,
    Info = 3,
    Debug = 4,
    Trace = 5
};

inline constexpr std::string_view LEVEL_ERROR_TEXT =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
    "\"debug\", \"trace\", or a number 0-5";

[[nodiscard]] constexpr bool passes(Level level, LevelFilter filter) noexcept {
    return static_cast<int>(level) <= static_cast<int>(filter);
}

// A level word in any letter case, or a number 0-5 (leading zeros and one "+" allowed).
[[nodiscard]] std::optional<LevelFilter> parse_level_filter(std::string_view text) noexcept;

struct Directive {
    std::optional<std::string> target;  // none: matches every target
    LevelFilter level = LevelFilter::Trace;
    friend bool operator==(const Directive&, const Directive&) = default;
};

// "target=level", a bare level, or a bare target (every level). An empty level means
// TRACE. An unknown level word gives an error whose message is LEVEL_ERROR_TEXT and
// whose one cause is the same text.
[[nodiscard]] Result<Directive> parse_directive(std::string_view text);

class LogFilter {
  public:
    // Keeps the order in which directives are tried; a directive for a target already
    // present replaces the earlier one.
    void add(Directive directive);
    [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept;
    // The most verbose level any directive passes; Off when there is none.
    [[nodiscard]] LevelFilter max_level() const noexcept;
    [[nodiscard]] bool empty() const noexcept { return directives_.empty(); }
    [[nodiscard]] const std::vector<Directive>& directives() const noexcept { return directives_; }

  private:
    std::vector<Directive> directives_;  // targeted first, longer first, then by text
};

}  // namespace tarnwick::log
