/*
 * Holds a grid of styled cells, fills it with text and turns it into terminal escape output.
 * set_stringn writes UTF-8 text into a row; a wide character takes its first cell, and the cells
 * it covers are marked skip. diff compares two frames of the same area cell by cell and writes
 * only what changed, emitting a cursor move or a colour code only when it differs from the last
 * one written. full_repaint clears the screen and diffs against a blank grid.
 */
#include "term/buffer.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "term/char_width.hpp"

namespace tarnwick::term {

void Cell::set_char(char32_t c, std::uint8_t cell_width) {
    std::array<char, utf8::kMaxLength> bytes{};
    set_symbol(std::string_view(bytes.data(), utf8::encode(c, bytes)), cell_width);
}

void Cell::set_symbol(std::string_view utf8_one_char, std::uint8_t cell_width) {
    // Longer input is cut to the symbol's capacity. Zeroing first keeps the unused bytes equal,
    // which matters because append_changes compares whole rows with memcmp.
    const std::size_t n = std::min<std::size_t>(utf8_one_char.size(), symbol.size());
    symbol.fill(0);
    std::memcpy(symbol.data(), utf8_one_char.data(), n);
    symbol_len = static_cast<std::uint8_t>(n);
    width = cell_width;
    skip = false;
}

void Cell::set_style(const Style& style) {
    if (style.fg) fg = *style.fg;
    // Added bits are applied before removed ones, so a modifier in both add_modifier and
    // sub_modifier ends up off.
    modifiers = static_cast<std::uint8_t>((modifiers | style.add_modifier) & ~style.sub_modifier);
}

void Buffer::reset() {
    std::fill(cells_.begin(), cells_.end(), Cell{});
}

void Buffer::resize(Rect area) {
    area_ = area;
    cells_.assign(area.area(), Cell{});
}

Cell* Buffer::cell(std::uint16_t x, std::uint16_t y) {
    if (!area_.contains(x, y)) return nullptr;
    // Row-major index: with area x=2, y=1 and width 10, cell (5,3) is (3-1)*10+(5-2) = 23.
    return &cells_[static_cast<std::size_t>(y - area_.y) * area_.width + (x - area_.x)];
}

const Cell* Buffer::cell(std::uint16_t x, std::uint16_t y) const {
    return const_cast<Buffer*>(this)->cell(x, y);
}

std::uint16_t Buffer::set_stringn(std::uint16_t x, std::uint16_t y, std::string_view text,
                                  std::size_t max_width, const Style& style) {
    if (y < area_.y || y >= area_.bottom() || x >= area_.right()) return x;
    if (x < area_.x) return x;  // callers clip their areas; a start left of the grid draws nothing
    // Room is the smaller of max_width and the columns left: max_width 20 at x=70 on a grid whose
    // right edge is 80 gives 10.
    const std::size_t room = std::min<std::size_t>(max_width, area_.right() - x);
    std::size_t used = 0;
    std::size_t pos = 0;
    // This is non-null because x and y were checked above; the ASCII path indexes it directly,
    // since used stays below room.
    Cell* row = cell(x, y);
    while (pos < text.size()) {
        const auto b = static_cast<unsigned char>(text[pos]);
        if (b >= 0x20 && b < 0x7F) {
            // Printable ASCII, most of every frame.
            if (used + 1 > room) break;
            Cell& target = row[used];
            target.symbol = {static_cast<char>(b), 0, 0, 0};
            target.symbol_len = 1;
            target.width = 1;
            target.skip = false;
            target.set_style(style);
            ++used;
            ++pos;
            continue;
        }
        const std::size_t start = pos;
        const char32_t c = utf8::next_code_point(text, pos);
        const int w = char_width(c);
        // A zero-width code point is dropped; next_code_point has already moved pos past it.
        if (w == 0) continue;
        // A character that does not fit whole ends the text, so a wide character is never split at
        // the edge.
        if (used + static_cast<std::size_t>(w) > room) break;
        Cell* target = cell(static_cast<std::uint16_t>(x + used), y);
        // A one-byte replacement result comes from a byte that is not valid UTF-8. The encoded
        // replacement character is stored instead of that byte, while a real U+FFFD in the text is
        // copied as is.
        if (c == utf8::REPLACEMENT && pos - start == 1)
            target->set_char(utf8::REPLACEMENT, 1);
        else
            target->set_symbol(text.substr(start, pos - start), static_cast<std::uint8_t>(w));
        target->set_style(style);
        // A width-2 character at column 10 marks column 11 as skip, blank but carrying the style.
        for (int k = 1; k < w; ++k) {
            Cell* covered = cell(static_cast<std::uint16_t>(x + used + k), y);
            covered->reset();
            covered->skip = true;
            covered->set_style(style);
        }
        used += static_cast<std::size_t>(w);
    }
    // Returns the column after the last cell written, where the next piece of text can start.
    return static_cast<std::uint16_t>(x + used);
}

void Buffer::set_style(Rect area, const Style& style) {
    const Rect r = area.intersection(area_);
    for (std::uint16_t yy = r.y; yy < r.bottom(); ++yy)
        for (std::uint16_t xx = r.x; xx < r.right(); ++xx) cell(xx, yy)->set_style(style);
}

std::vector<std::string> Buffer::rows() const {
    std::vector<std::string> out;
    out.reserve(area_.height);
    for (std::uint16_t yy = 0; yy < area_.height; ++yy) {
        std::string row;
        for (std::uint16_t xx = 0; xx < area_.width; ++xx) {
            const Cell& c = cells_[std::size_t{yy} * area_.width + xx];
            // Covered halves are left out, so each wide character appears once in its row's text.
            if (!c.skip) row += c.text();
        }
        out.push_back(std::move(row));
    }
    return out;
}

std::size_t text_width(std::string_view text) {
    std::size_t w = 0;
    for (std::size_t pos = 0; pos < text.size();)
        w += static_cast<std::size_t>(char_width(utf8::next_code_point(text, pos)));
    return w;
}

namespace {

const char* color_code(Color c) {
    switch (c) {
        case Color::Reset:
            return "39";
        case Color::Black:
            return "30";
        case Color::Red:
            return "31";
        case Color::Green:
            return "32";
        case Color::Yellow:
            return "33";
        case Color::Blue:
            return "34";
        case Color::Magenta:
            return "35";
        case Color::Cyan:
            return "36";
        case Color::Gray:
            return "37";
        case Color::DarkGray:
            return "90";
        case Color::White:
            return "97";
    }
    return "39";
}

struct Pen {
    Color fg = Color::Reset;
    std::uint8_t modifiers = MOD_NONE;
    friend bool operator==(const Pen&, const Pen&) = default;
};

void append_sgr(std::string& out, const Pen& pen, bool color) {
    out += "\x1b[0";
    if (pen.modifiers & MOD_BOLD) out += ";1";
    if (pen.modifiers & MOD_DIM) out += ";2";
    if (pen.modifiers & MOD_ITALIC) out += ";3";
    if (pen.modifiers & MOD_UNDERLINED) out += ";4";
    if (pen.modifiers & MOD_REVERSED) out += ";7";
    // A Reset foreground needs no code after the leading 0. Bold Red with colour on gives
    // ESC[0;1;31m.
    if (color && pen.fg != Color::Reset) {
        out += ';';
        out += color_code(pen.fg);
    }
    out += 'm';
}

// Writes the cells of `next` that differ from `prev` (same area). A wide character that
// changes also invalidates the cells it covered before, so no stale half is left.
void append_changes(std::string& out, const Buffer& prev, const Buffer& next, bool color) {
    const Rect area = next.area();
    const auto& now = next.cells();
    const auto& was = prev.cells();
    Pen pen;
    bool pen_known = false;
    int cursor_x = -1;
    int cursor_y = -1;
    // invalidated counts the cells still to rewrite because a wider character there changed;
    // to_skip counts the covered cells after a written wide character.
    unsigned invalidated = 0;
    unsigned to_skip = 0;
    const std::size_t width = area.width;
    for (std::size_t i = 0; i < now.size(); ++i) {
        // A row that has not changed at all is passed over whole. Entered with nothing
        // pending it writes nothing and leaves nothing pending: a wide character never
        // ends a row, so the last cell is narrow or the covered half of one.
        if (i % width == 0 && invalidated == 0 && to_skip == 0 &&
            std::memcmp(&now[i], &was[i], width * sizeof(Cell)) == 0 &&
            now[i + width - 1].width <= 1) {
            // Minus one, because the loop's increment lands on the first cell of the next row.
            i += width - 1;
            continue;
        }
        const Cell& cur = now[i];
        const Cell& old = was[i];
        if (!cur.skip && (cur != old || invalidated > 0) && to_skip == 0) {
            const int x = area.x + static_cast<int>(i % area.width);
            const int y = area.y + static_cast<int>(i / area.width);
            if (x != cursor_x || y != cursor_y)
                fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", y + 1, x + 1);
            const Pen want{cur.fg, cur.modifiers};
            if (!pen_known || want != pen) {
                append_sgr(out, want, color);
                pen = want;
                pen_known = true;
            }
            out += cur.text();
            cursor_x = x + std::max<int>(cur.width, 1);
            cursor_y = y;
        }
        to_skip = cur.skip ? 0 : (cur.width > 1 ? cur.width - 1u : 0u);
        const unsigned affected = std::max<unsigned>(cur.width, old.width);
        invalidated = std::max(affected, invalidated);
        // An old width-2 cell replaced by narrow text gives invalidated 2, then 1, so the next
        // cell is rewritten even if it is unchanged.
        invalidated = invalidated > 0 ? invalidated - 1 : 0;
    }
    if (pen_known) out += "\x1b[0m";
}

}  // namespace

std::string full_repaint(const Buffer& next, bool color) {
    // Against a blank grid, cells left at the default are not written, because the cleared screen
    // already shows them.
    std::string out = "\x1b[0m\x1b[2J";
    Buffer blank(next.area());
    append_changes(out, blank, next, color);
    return out;
}

std::string diff(const Buffer& prev, const Buffer& next, bool color) {
    if (prev.area() != next.area()) return full_repaint(next, color);
    std::string out;
    append_changes(out, prev, next, color);
    return out;
}

}  // namespace tarnwick::term
