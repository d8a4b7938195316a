#pragma once

// Colours and text modifiers of a cell.

#include <cstdint>
#include <optional>

namespace tarnwick::term {

// The terminal's named colours; Reset is the terminal's default.
enum class Color : std::uint8_t {
    Reset,
    Black,
    Red,
    Green,
    Yellow,
    Blue,
    Magenta,
    Cyan,
    Gray,
    DarkGray,
    White,
};

// Bit set of text modifiers.
enum Modifier : std::uint8_t {
    MOD_NONE = 0,
    MOD_BOLD = 1 << 0,
    MOD_DIM = 1 << 1,
    MOD_ITALIC = 1 << 2,
    MOD_UNDERLINED = 1 << 3,
    MOD_REVERSED = 1 << 4,
};

// A style patch: a colour to set (if any), modifiers to add and to remove.
struct Style {
    std::optional<Color> fg;
    std::uint8_t add_modifier = MOD_NONE;
    std::uint8_t sub_modifier = MOD_NONE;

    [[nodiscard]] static constexpr Style fg_of(Color c) { return Style{c, MOD_NONE, MOD_NONE}; }
    [[nodiscard]] constexpr Style with_fg(Color c) const {
        Style s = *this;
        s.fg = c;
        return s;
    }
    [[nodiscard]] constexpr Style bold() const {
        Style s = *this;
        s.add_modifier |= MOD_BOLD;
        s.sub_modifier &= static_cast<std::uint8_t>(~MOD_BOLD);
        return s;
    }
    // `other` applied on top of this style.
    [[nodiscard]] constexpr Style patch(const Style& other) const {
        Style s = *this;
        if (other.fg) s.fg = other.fg;
        s.add_modifier =
            static_cast<std::uint8_t>((s.add_modifier & ~other.sub_modifier) | other.add_modifier);
        s.sub_modifier =
            static_cast<std::uint8_t>((s.sub_modifier & ~other.add_modifier) | other.sub_modifier);
        return s;
    }
    friend bool operator==(const Style&, const Style&) = default;
};

}  // namespace tarnwick::term
