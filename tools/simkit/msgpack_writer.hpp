#pragma once

// The one MessagePack writer of the tools, fake peers, tests and benchmarks, written
// independently of the decoder. `map`, `array`, `str`, `uint` and `sint` pick the shortest
// encoding, as the relay writes them; the other calls emit exactly the encoding named
// (uint 16 for 5, bin keys, a map 32 header with a false count, raw bytes). The frame
// encoder builds on it, and the decoder's tests spell their frames out with it.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::simkit {

class MsgpackWriter {
  public:
    std::vector<std::uint8_t> bytes;

    std::vector<std::uint8_t> take() { return std::move(bytes); }

    // Byte by byte: GCC 12 takes a vector insert of a short list or text for an overflow
    // (-Wstringop-overflow) once it is inlined into a frame builder.
    MsgpackWriter& raw(std::initializer_list<std::uint8_t> b) {
        for (std::uint8_t byte : b) bytes.push_back(byte);
        return *this;
    }
    MsgpackWriter& raw(std::string_view b) {
        for (char c : b) bytes.push_back(static_cast<std::uint8_t>(c));
        return *this;
    }
    MsgpackWriter& raw(const std::vector<std::uint8_t>& b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }

    // Scalars, each in the named encoding.
    MsgpackWriter& nil() { return raw({0xc0}); }
    MsgpackWriter& boolean(bool v) { return raw({static_cast<std::uint8_t>(v ? 0xc3 : 0xc2)}); }
    MsgpackWriter& fixint(std::uint8_t v) { return raw({static_cast<std::uint8_t>(v & 0x7f)}); }
    MsgpackWriter& negfixint(std::int8_t v) { return raw({static_cast<std::uint8_t>(v)}); }
    MsgpackWriter& u8(std::uint8_t v) { return marker_be(0xcc, v, 1); }
    MsgpackWriter& u16(std::uint16_t v) { return marker_be(0xcd, v, 2); }
    MsgpackWriter& u32(std::uint32_t v) { return marker_be(0xce, v, 4); }
    MsgpackWriter& u64(std::uint64_t v) { return marker_be(0xcf, v, 8); }
    MsgpackWriter& i8(std::int8_t v) { return marker_be(0xd0, static_cast<std::uint8_t>(v), 1); }
    MsgpackWriter& i16(std::int16_t v) { return marker_be(0xd1, static_cast<std::uint16_t>(v), 2); }
    MsgpackWriter& i32(std::int32_t v) { return marker_be(0xd2, static_cast<std::uint32_t>(v), 4); }
    MsgpackWriter& i64(std::int64_t v) { return marker_be(0xd3, static_cast<std::uint64_t>(v), 8); }
    MsgpackWriter& f32(float v) { return marker_be(0xca, std::bit_cast<std::uint32_t>(v), 4); }
    MsgpackWriter& f64(double v) { return marker_be(0xcb, std::bit_cast<std::uint64_t>(v), 8); }

    // Integers in their shortest encoding.
    MsgpackWriter& uint(std::uint64_t v) {
        if (v < 128) return fixint(static_cast<std::uint8_t>(v));
        if (v <= 0xff) return u8(static_cast<std::uint8_t>(v));
        if (v <= 0xffff) return u16(static_cast<std::uint16_t>(v));
        if (v <= 0xffffffffULL) return u32(static_cast<std::uint32_t>(v));
        return u64(v);
    }
    MsgpackWriter& sint(std::int64_t v) {
        if (v >= 0) return uint(static_cast<std::uint64_t>(v));
        if (v >= -32) return negfixint(static_cast<std::int8_t>(v));
        if (v >= INT8_MIN) return i8(static_cast<std::int8_t>(v));
        if (v >= INT16_MIN) return i16(static_cast<std::int16_t>(v));
        if (v >= INT32_MIN) return i32(static_cast<std::int32_t>(v));
        return i64(v);
    }

    // Strings: `str` picks the shortest header, the others force one.
    MsgpackWriter& str(std::string_view s) {
        if (s.size() < 32) return fixstr(s);
        if (s.size() < 256) return str8(s);
        if (s.size() < 65536) return str16(s);
        return str32(s);
    }
    MsgpackWriter& fixstr(std::string_view s) {
        raw({static_cast<std::uint8_t>(0xa0 | (s.size() & 0x1f))});
        return raw(s);
    }
    MsgpackWriter& str8(std::string_view s) { return marker_be(0xd9, s.size(), 1).raw(s); }
    MsgpackWriter& str16(std::string_view s) { return marker_be(0xda, s.size(), 2).raw(s); }
    MsgpackWriter& str32(std::string_view s) { return marker_be(0xdb, s.size(), 4).raw(s); }
    MsgpackWriter& bin8(std::string_view s) { return marker_be(0xc4, s.size(), 1).raw(s); }
    MsgpackWriter& bin16(std::string_view s) { return marker_be(0xc5, s.size(), 2).raw(s); }
    MsgpackWriter& bin32(std::string_view s) { return marker_be(0xc6, s.size(), 4).raw(s); }

    // Container headers; the elements follow as further calls. Counts are written as given.
    MsgpackWriter& fixarray(std::uint8_t n) {
        return raw({static_cast<std::uint8_t>(0x90 | (n & 0x0f))});
    }
    MsgpackWriter& array16(std::uint16_t n) { return marker_be(0xdc, n, 2); }
    MsgpackWriter& array32(std::uint32_t n) { return marker_be(0xdd, n, 4); }
    MsgpackWriter& fixmap(std::uint8_t n) {
        return raw({static_cast<std::uint8_t>(0x80 | (n & 0x0f))});
    }
    MsgpackWriter& map16(std::uint16_t n) { return marker_be(0xde, n, 2); }
    MsgpackWriter& map32(std::uint32_t n) { return marker_be(0xdf, n, 4); }
    MsgpackWriter& map(std::size_t n) {
        if (n < 16) return fixmap(static_cast<std::uint8_t>(n));
        if (n <= 0xffff) return map16(static_cast<std::uint16_t>(n));
        return map32(static_cast<std::uint32_t>(n));
    }
    MsgpackWriter& array(std::size_t n) {
        if (n < 16) return fixarray(static_cast<std::uint8_t>(n));
        if (n <= 0xffff) return array16(static_cast<std::uint16_t>(n));
        return array32(static_cast<std::uint32_t>(n));
    }

    // fixext 1/2/4/8/16 by payload size, else ext 8.
    MsgpackWriter& ext(std::int8_t type, std::string_view payload) {
        std::uint8_t fixed = 0;
        switch (payload.size()) {
            case 1:
                fixed = 0xd4;
                break;
            case 2:
                fixed = 0xd5;
                break;
            case 4:
                fixed = 0xd6;
                break;
            case 8:
                fixed = 0xd7;
                break;
            case 16:
                fixed = 0xd8;
                break;
            default:
                break;
        }
        if (fixed != 0) {
            raw({fixed, static_cast<std::uint8_t>(type)});
        } else {
            marker_be(0xc7, payload.size(), 1).raw({static_cast<std::uint8_t>(type)});
        }
        return raw(payload);
    }

    // A str key followed by nothing: the value is the next call.
    MsgpackWriter& key(std::string_view name) { return str(name); }

  private:
    MsgpackWriter& marker_be(std::uint8_t marker, std::uint64_t v, int n) {
        bytes.push_back(marker);
        for (int k = 0; k < n; ++k)
            bytes.push_back(static_cast<std::uint8_t>(v >> (8 * (n - 1 - k))));
        return *this;
    }
};

}  // namespace tarnwick::simkit
