#pragma once

// A cursor over MessagePack bytes for the direct frame reader: values read by their form,
// and whole values stepped over, under a nesting allowance. Every read returns false where
// the bytes stop being plainly well-formed, and builds no error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "market/decode.hpp"

namespace tarnwick::msgpack {

class Cursor {
  public:
    Cursor(std::span<const std::uint8_t> bytes, std::size_t depth_limit)
        : p_(bytes.data()), end_(bytes.data() + bytes.size()), limit_(depth_limit) {}

  protected:
    // Nesting that a stepped-over value may reach (all that the relay clients allow).
    static constexpr std::size_t kSkipNesting = kL2DepthLimit;

    // ---- bytes ----

    bool take(std::uint64_t n, const std::uint8_t*& at) {
        if (static_cast<std::uint64_t>(end_ - p_) < n) return false;
        at = p_;
        p_ += n;
        return true;
    }
    bool marker(std::uint8_t& m) {
        if (p_ == end_) return false;
        m = *p_++;
        return true;
    }
    bool big_endian(std::size_t n, std::uint64_t& v) {
        const std::uint8_t* at;
        if (!take(n, at)) return false;
        v = 0;
        for (std::size_t k = 0; k < n; ++k) v = (v << 8) | at[k];
        return true;
    }
    bool open() {
        if (open_ + 1 >= limit_) return false;
        ++open_;
        return true;
    }

    // ---- values by form ----

    // A str or bin: its bytes. False for any other marker.
    bool string_of(std::uint8_t m, std::string_view& out) {
        std::uint64_t n;
        if (m >= 0xa0 && m <= 0xbf) {
            n = m & 0x1f;
        } else if (m == 0xd9 || m == 0xc4) {
            if (!big_endian(1, n)) return false;
        } else if (m == 0xda || m == 0xc5) {
            if (!big_endian(2, n)) return false;
        } else if (m == 0xdb || m == 0xc6) {
            if (!big_endian(4, n)) return false;
        } else {
            return false;
        }
        const std::uint8_t* at;
        if (!take(n, at)) return false;
        out = {reinterpret_cast<const char*>(at), static_cast<std::size_t>(n)};
        return true;
    }

    // Any integer form: the value, unsigned or signed as its marker says.
    bool integer_of(std::uint8_t m, std::uint64_t& u, std::int64_t& i, bool& is_signed) {
        if (m <= 0x7f || m >= 0xe0) {
            is_signed = m >= 0xe0;
            u = m;
            i = static_cast<std::int8_t>(m);
            return true;
        }
        if (m >= 0xcc && m <= 0xcf) {
            is_signed = false;
            return big_endian(std::size_t{1} << (m - 0xcc), u);
        }
        if (m < 0xd0 || m > 0xd3) return false;
        is_signed = true;
        std::uint64_t x;
        if (!big_endian(std::size_t{1} << (m - 0xd0), x)) return false;
        switch (m) {
            case 0xd0:
                i = static_cast<std::int8_t>(x);
                break;
            case 0xd1:
                i = static_cast<std::int16_t>(x);
                break;
            case 0xd2:
                i = static_cast<std::int32_t>(x);
                break;
            default:
                i = static_cast<std::int64_t>(x);
                break;
        }
        return true;
    }

    bool map_header(std::uint64_t& count) {
        std::uint8_t m;
        if (!marker(m)) return false;
        if (m >= 0x80 && m <= 0x8f) {
            count = m & 0x0f;
            return true;
        }
        if (m == 0xde) return big_endian(2, count);
        if (m == 0xdf) return big_endian(4, count);
        return false;
    }

    bool array_header(std::uint8_t m, std::uint64_t& count) {
        if (m >= 0x90 && m <= 0x9f) {
            count = m & 0x0f;
            return true;
        }
        if (m == 0xdc) return big_endian(2, count);
        if (m == 0xdd) return big_endian(4, count);
        return false;
    }

    // Steps over one well-formed value of any kind, holding the nesting allowance.
    bool skip() {
        std::array<std::uint64_t, kSkipNesting> remaining;  // values still due per container
        std::size_t depth = 0;
        for (;;) {
            std::uint8_t m;
            if (!marker(m)) return false;
            std::uint64_t n = 0;
            std::uint64_t children = 0;
            bool container = false;
            const std::uint8_t* at;
            std::string_view bytes;
            std::uint64_t u;
            std::int64_t i;
            bool is_signed;
            if (array_header(m, n)) {
                container = true;
                children = n;
            } else if ((m >= 0x80 && m <= 0x8f) || m == 0xde || m == 0xdf) {
                --p_;
                if (!map_header(n)) return false;
                container = true;
                children = 2 * n;
            } else if ((m >= 0xd4 && m <= 0xd8) || (m >= 0xc7 && m <= 0xc9)) {
                // ext: one level for the type byte and payload
                if (m >= 0xd4) {
                    n = std::uint64_t{1} << (m - 0xd4);
                } else if (!big_endian(std::size_t{1} << (m - 0xc7), n)) {
                    return false;
                }
                if (!open() || !take(1 + n, at)) return false;
                --open_;
            } else if (m == 0xca || m == 0xcb) {
                if (!take(m == 0xca ? 4 : 8, at)) return false;
            } else if (m != 0xc0 && m != 0xc2 && m != 0xc3 && !string_of(m, bytes) &&
                       !integer_of(m, u, i, is_signed)) {
                return false;  // 0xc1, or a short frame
            }
            if (container) {
                if (!open()) return false;
                if (children > 0) {
                    if (depth == remaining.size()) return false;
                    remaining[depth++] = children;
                    continue;
                }
                --open_;
            }
            // The value is complete: count it against every container it completes.
            for (;;) {
                if (depth == 0) return true;
                if (--remaining[depth - 1] > 0) break;
                --depth;
                --open_;
            }
        }
    }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::size_t limit_;
    std::size_t open_ = 0;
};

}  // namespace tarnwick::msgpack
