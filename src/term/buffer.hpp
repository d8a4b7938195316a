#pragma once

// A grid of styled cells that widgets draw into. Every write is clipped to the grid.

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "term/geometry.hpp"
#include "term/style.hpp"

namespace tarnwick::term {

struct Cell {
    std::array<char, 4> symbol{' ', 0, 0, 0};  // one code point, UTF-8
    std::uint8_t symbol_len = 1;
    std::uint8_t width = 1;  // 2 for a wide character; its right neighbour is then `skip`
    Color fg = Color::Reset;
    std::uint8_t modifiers = MOD_NONE;
    bool skip = false;  // covered by the wide character on its left

    [[nodiscard]] std::string_view text() const { return {symbol.data(), symbol_len}; }
    void set_char(char32_t c, std::uint8_t cell_width);
    void set_symbol(std::string_view utf8_one_char, std::uint8_t cell_width = 1);
    void set_style(const Style& style);
    void reset() { *this = Cell{}; }
    // Compared as bytes (no padding, see below): the diff compares every cell, and a fixed
    // size compare is inlined where a field-wise one called memcmp for the symbol.
    friend bool operator==(const Cell& a, const Cell& b) {
        return std::memcmp(&a, &b, sizeof(Cell)) == 0;
    }
};
static_assert(std::has_unique_object_representations_v<Cell>,
              "cells are compared and rows hashed as bytes");

class Buffer {
  public:
    Buffer() = default;
    explicit Buffer(Rect area) : area_(area), cells_(area.area()) {}

    [[nodiscard]] const Rect& area() const { return area_; }
    [[nodiscard]] const std::vector<Cell>& cells() const { return cells_; }

    // Every cell blank and unstyled.
    void reset();
    void resize(Rect area);

    [[nodiscard]] Cell* cell(std::uint16_t x, std::uint16_t y);
    [[nodiscard]] const Cell* cell(std::uint16_t x, std::uint16_t y) const;

    // Writes `text` from (x, y) in at most `max_width` cells and within the grid; control
    // and zero-width characters are skipped. Returns the column after the last cell written.
    std::uint16_t set_stringn(std::uint16_t x, std::uint16_t y, std::string_view text,
                              std::size_t max_width, const Style& style);
    // Patches the style of every cell of `area` (clipped).
    void set_style(Rect area, const Style& style);

    // The symbols of each row, wide characters once; for tests and debugging.
    [[nodiscard]] std::vector<std::string> rows() const;

    friend bool operator==(const Buffer&, const Buffer&) = default;

  private:
    Rect area_;
    std::vector<Cell> cells_;
};

// Display width of a text as set_stringn would draw it.
[[nodiscard]] std::size_t text_width(std::string_view text);

// Escape sequences that turn the screen showing `prev` into `next`: only the changed cells
// are written. When the areas differ the screen is cleared and `next` written whole.
// `color` false writes no colour codes (modifiers still apply).
[[nodiscard]] std::string diff(const Buffer& prev, const Buffer& next, bool color);

// The sequence that paints `next` on a cleared screen.
[[nodiscard]] std::string full_repaint(const Buffer& next, bool color);

}  // namespace tarnwick::term
