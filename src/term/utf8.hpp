#pragma once

// UTF-8 helpers for the cell grid and text fields.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::term {

inline constexpr char32_t REPLACEMENT_CHAR = 0xFFFD;

// Decodes the code point at `pos`; advances `pos` past it. A malformed or truncated
// sequence yields REPLACEMENT_CHAR and advances one byte.
char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept;

// Appends the UTF-8 form of `c`; surrogates and values above U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t c);
[[nodiscard]] std::string to_utf8(char32_t c);

// Removes the last whole character; nothing when the text is empty.
void pop_last_char(std::string& text);

// Number of code points.
[[nodiscard]] std::size_t code_point_count(std::string_view text) noexcept;

// Cells a code point takes on a terminal: 0 for combining marks and other zero-width
// characters, 2 for East Asian wide and full-width characters, 1 otherwise. Control
// characters also count 0: they are never drawn.
[[nodiscard]] int char_width(char32_t c) noexcept;
[[nodiscard]] bool is_control(char32_t c) noexcept;

}  // namespace tarnwick::term
