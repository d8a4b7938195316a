/*
 * Defines the grid's size and rectangle types; every edge is computed in unsigned int and clamped
 * to 0xFFFF, so no sum wraps. Rect::make trims a size to fit from its origin, and intersection and
 * inner clip a rectangle. When nothing is left, the result keeps an origin with zero size.
 */
#pragma once

// Screen rectangles with saturating arithmetic: no operation wraps or leaves the u16 range.

#include <algorithm>
#include <cstdint>

namespace tarnwick::term {

struct Size {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;

    // Keeps x + width and y + height within u16 by shrinking the size.
    static constexpr Rect make(std::uint16_t x, std::uint16_t y, std::uint16_t width,
                               std::uint16_t height) {
        const auto fit = [](std::uint16_t pos, std::uint16_t len) {
            // For x = 65530 and width 10 the limit is 0xFFFF - 65530 = 5, so the width becomes 5
            // and right() is exactly 0xFFFF.
            return static_cast<std::uint16_t>(std::min<unsigned>(len, 0xFFFFu - pos));
        };
        return Rect{x, y, fit(x, width), fit(y, height)};
    }

    [[nodiscard]] constexpr std::uint16_t left() const { return x; }
    [[nodiscard]] constexpr std::uint16_t top() const { return y; }
    [[nodiscard]] constexpr std::uint16_t right() const {
        return static_cast<std::uint16_t>(std::min<unsigned>(x + width, 0xFFFFu));
    }
    [[nodiscard]] constexpr std::uint16_t bottom() const {
        return static_cast<std::uint16_t>(std::min<unsigned>(y + height, 0xFFFFu));
    }
    [[nodiscard]] constexpr bool empty() const { return width == 0 || height == 0; }
    // Widened to unsigned before multiplying; the largest product, 65535 × 65535, fits in 32 bits.
    [[nodiscard]] constexpr unsigned area() const { return unsigned{width} * height; }
    [[nodiscard]] constexpr bool contains(std::uint16_t px, std::uint16_t py) const {
        return px >= x && px < right() && py >= y && py < bottom();
    }

    // Shrunk by `m` cells on every side; empty when too small.
    [[nodiscard]] constexpr Rect inner(std::uint16_t m) const {
        const unsigned twice = 2u * m;
        // Width 10 with m = 3 gives width 4 at x + 3; width 5 with m = 3 is too narrow and gives
        // an empty rect at the old origin.
        if (width < twice || height < twice) return Rect{x, y, 0, 0};
        return Rect{static_cast<std::uint16_t>(x + m), static_cast<std::uint16_t>(y + m),
                    static_cast<std::uint16_t>(width - twice),
                    static_cast<std::uint16_t>(height - twice)};
    }

    [[nodiscard]] constexpr Rect intersection(const Rect& o) const {
        const std::uint16_t l = std::max(x, o.x);
        const std::uint16_t t = std::max(y, o.y);
        const std::uint16_t r = std::min(right(), o.right());
        const std::uint16_t b = std::min(bottom(), o.bottom());
        // Disjoint or touching rects give an empty rect at the would-be corner: (0,0,5,5) with
        // (5,0,5,5) gives (5,0,0,0).
        if (r <= l || b <= t) return Rect{l, t, 0, 0};
        return Rect{l, t, static_cast<std::uint16_t>(r - l), static_cast<std::uint16_t>(b - t)};
    }

    friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace tarnwick::term
