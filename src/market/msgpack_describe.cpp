// How decode errors word what they found: marker names, values, texts and floats.

#include "market/msgpack_describe.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

namespace tarnwick::msgpack {

namespace {

void append_escaped(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\0':
                out += "\\0";
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) < 0xa0) {
            // C1 control characters (U+0080..U+009F) are escaped too; the text is valid
            // UTF-8, so a 0xc2 lead is always followed by its continuation byte.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
}

}  // namespace

// The fixed forms carry their count in the marker's low bits, shown in parentheses: 0x93 is
// FixArray(3) and 0xa5 is FixStr(5). Markers the switch does not name print as two hex digits,
// such as 0xcc.
std::string marker_name(std::uint8_t m) {
    if (m >= 0xa0 && m <= 0xbf) return fmt::format("FixStr({})", m & 0x1f);
    if (m >= 0x90 && m <= 0x9f) return fmt::format("FixArray({})", m & 0x0f);
    if (m >= 0x80 && m <= 0x8f) return fmt::format("FixMap({})", m & 0x0f);
    switch (m) {
        case 0xc1:
            return "Reserved";
        case 0xc4:
            return "Bin8";
        case 0xc5:
            return "Bin16";
        case 0xc6:
            return "Bin32";
        case 0xc7:
            return "Ext8";
        case 0xc8:
            return "Ext16";
        case 0xc9:
            return "Ext32";
        case 0xd4:
            return "FixExt1";
        case 0xd5:
            return "FixExt2";
        case 0xd6:
            return "FixExt4";
        case 0xd7:
            return "FixExt8";
        case 0xd8:
            return "FixExt16";
        case 0xd9:
            return "Str8";
        case 0xda:
            return "Str16";
        case 0xdb:
            return "Str32";
        case 0xdc:
            return "Array16";
        case 0xdd:
            return "Array32";
        case 0xde:
            return "Map16";
        case 0xdf:
            return "Map32";
        default:
            return fmt::format("0x{:02x}", m);
    }
}

// Non-finite values are spelled out first, so the layout below only ever sees finite digits.
std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The shortest round-trip digits come from the scientific form; they are then laid out
    // without exponent, padded with zeros. (The fixed form of to_chars would print the exact
    // binary value of large numbers: 1e23 as 99999999999999991611392.)
    std::array<char, 64> buf;
    const auto [end, ec] =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
    if (ec != std::errc{}) return "NaN";  // unreachable: 64 chars hold every double
    const std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
    // Scientific output always contains an 'e', even for zero ("0e+00"), so e is a valid position.
    const std::size_t e = sci.find('e');
    std::string out;
    std::string digits;
    // The sign goes straight to out and the point is dropped: -1.25e+02 leaves out as "-" and
    // digits as "125".
    for (const char c : sci.substr(0, e)) {
        if (c == '-') {
            out += '-';
        } else if (c != '.') {
            digits += c;
        }
    }
    int exponent = 0;
    const std::string_view exp_text = sci.substr(e + 1);
    // from_chars rejects a leading '+', so it is skipped; a '-' stays and is parsed.
    const char* exp_begin = exp_text.data() + (exp_text.front() == '+' ? 1 : 0);
    std::from_chars(exp_begin, exp_text.data() + exp_text.size(), exponent);
    // With -1.25e+02, the exponent is 2 and point is 3, which equals the count of 3, so the second
    // branch gives -125.0.
    const int point = exponent + 1;  // digits before the decimal point
    const int count = static_cast<int>(digits.size());
    // With 1.5e-03, point is -2, so two zeros go before the digits: 0.0015.
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= count) {
        out += digits;
        out.append(static_cast<std::size_t>(point - count), '0');
        out += ".0";
    } else {
        // With 2.5e+00, point is 1, which splits "25" into 2.5.
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    }
    return out;
}

std::string describe(const Value& v) {
    switch (v.kind) {
        case Kind::U8:
        case Kind::U16:
        case Kind::U32:
        case Kind::U64:
            return fmt::format("integer `{}`", v.u);
        case Kind::I8:
        case Kind::I16:
        case Kind::I32:
        case Kind::I64:
            return fmt::format("integer `{}`", v.i);
        case Kind::F32:
        case Kind::F64:
            return fmt::format("floating point `{}`", format_float(v.f));
        case Kind::Unit:
            return "unit value";
        case Kind::Bool:
            return fmt::format("boolean `{}`", v.boolean);
        // Text is escaped, then wrapped in double quotes after the word string.
        case Kind::Text: {
            std::string out = "string \"";
            append_escaped(out, v.bytes());
            out += '"';
            return out;
        }
        case Kind::Bytes:
            return "byte array";
        case Kind::Seq:
            return "sequence";
        case Kind::Map:
            return "map";
        // An ext value is worded as a newtype struct, showing neither its type code nor its
        // payload.
        case Kind::Ext:
            return "newtype struct";
    }
    // Reached only when v.kind matches none of the cases above; such a value is worded as a unit
    // value.
    return "unit value";
}

}  // namespace tarnwick::msgpack
