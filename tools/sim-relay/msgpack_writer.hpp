#pragma once

// A small MessagePack writer: each value in its shortest encoding, as the relay writes
// them. Header-only so that test fixtures can build frames with it too.

#include <bit>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tarnwick::sim {

class MsgpackWriter {
  public:
    void map(std::uint32_t entries) {
        if (entries < 16) {
            byte(0x80 | entries);
        } else if (entries <= 0xffff) {
            byte(0xde);
            be(entries, 2);
        } else {
            byte(0xdf);
            be(entries, 4);
        }
    }
    void array(std::uint32_t items) {
        if (items < 16) {
            byte(0x90 | items);
        } else if (items <= 0xffff) {
            byte(0xdc);
            be(items, 2);
        } else {
            byte(0xdd);
            be(items, 4);
        }
    }
    void str(std::string_view s) {
        const auto n = static_cast<std::uint32_t>(s.size());
        if (n < 32) {
            byte(0xa0 | n);
        } else if (n <= 0xff) {
            byte(0xd9);
            be(n, 1);
        } else if (n <= 0xffff) {
            byte(0xda);
            be(n, 2);
        } else {
            byte(0xdb);
            be(n, 4);
        }
        out_.insert(out_.end(), s.begin(), s.end());
    }
    void uint(std::uint64_t v) {
        if (v < 128) {
            byte(static_cast<std::uint8_t>(v));
        } else if (v <= 0xff) {
            byte(0xcc);
            be(v, 1);
        } else if (v <= 0xffff) {
            byte(0xcd);
            be(v, 2);
        } else if (v <= 0xffffffffULL) {
            byte(0xce);
            be(v, 4);
        } else {
            byte(0xcf);
            be(v, 8);
        }
    }
    void sint(std::int64_t v) {
        if (v >= 0) return uint(static_cast<std::uint64_t>(v));
        if (v >= -32) {
            byte(static_cast<std::uint8_t>(v));
        } else if (v >= -128) {
            byte(0xd0);
            be(static_cast<std::uint64_t>(v), 1);
        } else if (v >= -32768) {
            byte(0xd1);
            be(static_cast<std::uint64_t>(v), 2);
        } else if (v >= INT32_MIN) {
            byte(0xd2);
            be(static_cast<std::uint64_t>(v), 4);
        } else {
            byte(0xd3);
            be(static_cast<std::uint64_t>(v), 8);
        }
    }
    void f64(double v) {
        byte(0xcb);
        be(std::bit_cast<std::uint64_t>(v), 8);
    }
    void nil() { byte(0xc0); }
    void boolean(bool v) { byte(v ? 0xc3 : 0xc2); }

    [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return out_; }
    std::vector<std::uint8_t> take() { return std::move(out_); }

  private:
    void byte(std::uint32_t b) { out_.push_back(static_cast<std::uint8_t>(b)); }
    void be(std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    std::vector<std::uint8_t> out_;
};

}  // namespace tarnwick::sim
