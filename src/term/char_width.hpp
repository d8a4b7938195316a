#pragma once

// How many cells a character takes on a terminal.

namespace tarnwick::term {

// Cells a code point takes on a terminal: 0 for combining marks and other zero-width
// characters, 2 for East Asian wide and full-width characters, 1 otherwise. Control
// characters also count 0: they are never drawn.
[[nodiscard]] int char_width(char32_t c) noexcept;
[[nodiscard]] bool is_control(char32_t c) noexcept;

}  // namespace tarnwick::term
