#pragma once

// Shared helpers of the display tests: a feed state to draw, books to fill it with, and
// screens compared as text and colours against checked-in golden files.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/args.hpp"
#include "feed/state.hpp"
#include "term/buffer.hpp"
#include "tui/frame.hpp"

namespace tarnwick::testing {

inline FeedState make_state(const std::string& symbol = "AAPL", bool connected = true) {
    Args args;
    args.depth = 10;
    FeedState s = new_feed_state(symbol, args).state;
    s.connected = std::make_shared<std::atomic<bool>>(connected);
    return s;
}

inline void add_row(FeedState& s, BookSide side, std::int32_t position, double price,
                    std::int64_t size, std::string name = "") {
    std::lock_guard lock(s.book->mutex);
    s.book->value.apply_update(
        DepthUpdate{std::move(name), price, size, position, side, DepthOperation::Insert});
}

inline term::Buffer draw(const FeedState& s, std::uint16_t w = 80, std::uint16_t h = 24,
                         const UiMode& mode = {}) {
    term::Buffer buf(term::Rect{0, 0, w, h});
    std::uint64_t seen = 0;
    MetricsSnapshot snap;
    compose_frame(buf, s, seen, snap, mode);
    return buf;
}

// One letter per cell: the colour (. reset, a gray, d dark gray, w white, r red, g green,
// y yellow, c cyan, m magenta), upper case when bold.
inline std::vector<std::string> color_rows(const term::Buffer& buf) {
    std::vector<std::string> out;
    const auto& area = buf.area();
    for (std::uint16_t y = 0; y < area.height; ++y) {
        std::string row;
        for (std::uint16_t x = 0; x < area.width; ++x) {
            const term::Cell& c = *buf.cell(x, y);
            char l = '.';
            switch (c.fg) {
                case term::Color::Gray:
                    l = 'a';
                    break;
                case term::Color::DarkGray:
                    l = 'd';
                    break;
                case term::Color::White:
                    l = 'w';
                    break;
                case term::Color::Red:
                    l = 'r';
                    break;
                case term::Color::Green:
                    l = 'g';
                    break;
                case term::Color::Yellow:
                    l = 'y';
                    break;
                case term::Color::Cyan:
                    l = 'c';
                    break;
                case term::Color::Magenta:
                    l = 'm';
                    break;
                default:
                    break;
            }
            if (c.modifiers & term::MOD_BOLD)
                l = static_cast<char>(std::toupper(l == '.' ? '_' : l));
            row += l;
        }
        out.push_back(std::move(row));
    }
    return out;
}

inline std::string screen_text(const term::Buffer& buf) {
    std::string s;
    for (const auto& r : buf.rows()) s += r + "\n";
    s += "--\n";
    for (const auto& r : color_rows(buf)) s += r + "\n";
    return s;
}

// Compares the screen with golden/<name>.txt; TARNWICK_UPDATE_GOLDEN=1 rewrites the file.
inline void expect_golden(const term::Buffer& buf, const std::string& name) {
    const std::string path = std::string(TUI_GOLDEN_DIR) + "/" + name + ".txt";
    const std::string actual = screen_text(buf);
    if (const char* u = std::getenv("TARNWICK_UPDATE_GOLDEN"); u && std::string(u) == "1") {
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "missing golden screen " << path;
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string expected = ss.str();
    if (expected == actual) return;
    // Name the first differing line, text rows first, then colour rows.
    std::istringstream e(expected), a(actual);
    std::string el, al;
    for (int line = 0;; ++line) {
        const bool he = static_cast<bool>(std::getline(e, el));
        const bool ha = static_cast<bool>(std::getline(a, al));
        if (!he && !ha) break;
        if (el != al || he != ha) {
            ADD_FAILURE() << name << ": line " << line << " differs\nexpected: " << el
                          << "\nactual:   " << al << "\nwhole screen:\n"
                          << actual;
            return;
        }
    }
}

inline std::string row(const term::Buffer& buf, std::uint16_t y) {
    return buf.rows()[y];
}

// `n` cells of a drawn row from cell `from` (rows of narrow characters only).
inline std::string cut(const std::string& text, std::size_t from, std::size_t n) {
    std::string out;
    std::size_t index = 0;
    for (std::size_t i = 0; i < text.size(); ++index) {
        std::size_t len = 1;
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0xF0)
            len = 4;
        else if (b >= 0xE0)
            len = 3;
        else if (b >= 0xC0)
            len = 2;
        if (index >= from && index < from + n) out.append(text, i, len);
        i += len;
    }
    return out;
}

}  // namespace tarnwick::testing
