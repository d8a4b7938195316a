/*
 * Table-driven tests of decode_l2_envelope. Each case builds a msgpack frame byte by byte from
 * small helpers over MsgpackWriter and pairs it with either the exact L2Envelope it must decode to
 * or the exact error text it must fail with. Five case groups cover the frame's outer shape and
 * envelope keys, encodings of seq, values of the type tag, message bodies, and fields keyed by
 * index. All groups feed one parameterized test whose check runs decode_l2_envelope and
 * l2::read_direct on the same bytes. Standalone tests cover non-finite floats, ownership of
 * decoded texts, the depth-limit argument and frames claiming huge counts.
 */
#include "market/decode.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "market/decode_paths.hpp"
#include "market/msgpack_writer.hpp"

namespace tarnwick {
namespace {

using testing::MsgpackWriter;
using Bytes = std::vector<std::uint8_t>;

// ---- frame building ----

template <class F>
Bytes enc(F&& write) {
    MsgpackWriter w;
    write(w);
    return w.bytes;
}
// The bytes of one msgpack str holding s, as MsgpackWriter::str writes it; used for both keys and
// values.
Bytes S(std::string_view s) {
    return MsgpackWriter{}.str(s).bytes;
}
// The same text as a bin 8 value, so a case can offer a key or field as raw bytes instead of a
// str.
Bytes B(std::string_view s) {
    return MsgpackWriter{}.bin8(s).bytes;
}
// Positive fixint below 128, else uint 8.
Bytes U(std::uint8_t v) {
    // Keeps the shortest encoding: U(127) is a single fixint byte, U(128) is the uint 8 marker
    // plus one byte.
    return v < 128 ? MsgpackWriter{}.fixint(v).bytes : MsgpackWriter{}.u8(v).bytes;
}
Bytes F(double v) {
    return MsgpackWriter{}.f64(v).bytes;
}
Bytes Nil() {
    return MsgpackWriter{}.nil().bytes;
}
// Joins encoded pieces in order; cases use it to append stray bytes after a complete value or to
// cut a frame off inside one.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One map entry whose key and value are already encoded, so a key can be of any msgpack kind (nil,
// integer, bin, ext) and not only a str.
struct Entry {
    Bytes key;
    Bytes value;
};
// Joins entry lists in order. Order matters because the tests expect the first fault met while
// reading to be the one reported.
std::vector<Entry> cat(std::initializer_list<std::vector<Entry>> parts) {
    std::vector<Entry> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// A str key, the usual case.
Entry kv(std::string_view key, Bytes value) {
    return {S(key), std::move(value)};
}
// A key given as raw bytes, for integer, nil, bin and other non-string keys.
Entry kv(Bytes key, Bytes value) {
    return {std::move(key), std::move(value)};
}

// Writes a map header whose count is the number of entries, then each key and value verbatim. The
// count is therefore always honest; cases that need a false count write the header by hand.
Bytes map_of(const std::vector<Entry>& entries) {
    MsgpackWriter w;
    w.map(entries.size());
    for (const auto& e : entries) w.raw(e.key).raw(e.value);
    return w.bytes;
}
// Like map_of, but for an array: a header with the element count, then each element verbatim.
Bytes array_of(std::initializer_list<Bytes> elements) {
    MsgpackWriter w;
    w.array(elements.size());
    for (const auto& e : elements) w.raw(e);
    return w.bytes;
}

// The seven Depth fields in declaration order, with values matching kDepth. size is written as
// uint 16 so that one more integer width is exercised.
std::vector<Entry> depth_fields() {
    return {kv("symbol", S("AAPL")),  kv("position", U(3)),
            kv("operation", U(1)),    kv("side", S("bid")),
            kv("price", F(10.25)),    kv("size", MsgpackWriter{}.u16(200).bytes),
            kv("exchange", S("ARCA"))};
}
// The record depth_fields() decodes to; most cases compare against env(7, kDepth).
const Depth kDepth{"AAPL", 3, 1, "bid", 10.25, 200, "ARCA"};

// seq 7, type "depth", then the given body entries.
Bytes depth_frame(std::vector<Entry> body) {
    // seq and type go first, so the body entries follow in the order given.
    std::vector<Entry> entries = {kv("seq", U(7)), kv("type", S("depth"))};
    entries.insert(entries.end(), body.begin(), body.end());
    return map_of(entries);
}
// The reference frame: it decodes to env(7, kDepth) and is the base most variations start from.
Bytes depth_frame() {
    return depth_frame(depth_fields());
}
// The Depth fields with one replaced (or removed when `value` is empty).
std::vector<Entry> depth_with(std::string_view field, Bytes value) {
    // Rebuilds the list and keeps every other entry in its original place, so only the named field
    // differs from depth_fields().
    std::vector<Entry> out;
    for (auto& e : depth_fields()) {
        // Keys are matched on their encoded bytes, so field must be spelled exactly as
        // depth_fields() writes it.
        if (e.key == S(field)) {
            // An empty value means the field is dropped, which is how "missing field" and "absent
            // optional" cases are built.
            if (!value.empty()) out.push_back({e.key, value});
        } else {
            out.push_back(e);
        }
    }
    return out;
}
// A frame with seq 1 rather than 7, for any message type and body.
Bytes tagged(std::string_view type, std::vector<Entry> body) {
    std::vector<Entry> entries = {kv("seq", U(1)), kv("type", S(type))};
    entries.insert(entries.end(), body.begin(), body.end());
    return map_of(entries);
}
// A Snapshot with symbol "AAPL" and the given encoded bids and asks lists.
Bytes snapshot_frame(Bytes bids, Bytes asks) {
    return tagged("snapshot", {kv("symbol", S("AAPL")), kv("bids", bids), kv("asks", asks)});
}
// `levels` arrays nested inside each other under an unknown key, innermost empty.
Bytes nested_arrays(std::size_t levels) {
    // Each 0x91 is a fixarray of one element and the final 0x90 an empty fixarray. For example,
    // nested_arrays(3) is 0x91 0x91 0x90, three arrays open at the deepest point.
    Bytes out;
    for (std::size_t i = 0; i + 1 < levels; ++i) out.push_back(0x91);
    out.push_back(0x90);
    return out;
}

// ---- the table ----

using Expected = std::variant<L2Envelope, std::string>;
// One table row. expected holds either the envelope a successful decode must equal or the error
// message a failing decode must produce verbatim.
struct DecodeCase {
    std::string name;
    Bytes frame;
    Expected expected;
};

// Builds the expected envelope from a seq and one body alternative.
L2Envelope env(std::uint64_t seq, L2Message body) {
    return L2Envelope{seq, std::move(body)};
}

// Variant names in index order: "tag by index selects luld" uses index 6 for the last name and
// index 0 decodes as depth, so a change to this order must be matched there.
constexpr const char* kVariants =
    "one of `depth`, `trade`, `rt_volume`, `contract_info`, `snapshot`, `depth_status`, `luld`";

// Frames that are not maps fail as an invalid type of L2Envelope, apart from read faults, bad
// UTF-8 and reserved markers. Only the first value is read: trailing bytes, even a reserved
// marker, leave a good frame decoding. Depth: the frame's own map is one open container, so 1022
// nested arrays under a key make 1023 open and pass, while 1023 make the 1024th and fail. Ext
// values and empty maps count toward that total too.
std::vector<DecodeCase> frame_level_cases() {
    // Suffix shared by the type errors the top-level value produces.
    const std::string l2 = ", expected struct L2Envelope";
    return {
        // Frames that are not maps.
        {"empty frame", {}, "IO error while reading marker: failed to fill whole buffer"},
        {"array holding a valid frame", array_of({U(7), depth_frame()}),
         "invalid type: sequence" + l2},
        {"array 16", MsgpackWriter{}.array16(0).bytes, "invalid type: sequence" + l2},
        {"array 32 cut in its count",
         {0xdd, 0x00, 0x00},
         "IO error while reading data: failed to fill whole buffer"},
        {"str", S("hi"), "invalid type: string \"hi\"" + l2},
        {"str with special characters", S("a\"b\\\n\x01"),
         "invalid type: string \"a\\\"b\\\\\\n\\u{1}\"" + l2},
        {"str with a bad byte", S("ab\xff"),
         "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 2"},
        {"str with a bad third byte", S("x\xe2\x82("),
         "string found to be invalid utf8: invalid utf-8 sequence of 2 bytes from index 1"},
        {"str with a bad fourth byte", S("\xf0\x90\x80x"),
         "string found to be invalid utf8: invalid utf-8 sequence of 3 bytes from index 0"},
        {"str with a surrogate", S("ok\xed\xa0\x80"),
         "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 2"},
        {"str ending inside a sequence", S("ab\xe2\x82"),
         "string found to be invalid utf8: incomplete utf-8 byte sequence from index 2"},
        {"bin 8", B("seq"), "invalid type: byte array" + l2},
        {"bin 32", MsgpackWriter{}.bin32("x").bytes, "invalid type: byte array" + l2},
        {"fixext", MsgpackWriter{}.ext(1, "a").bytes, "invalid type: newtype struct" + l2},
        {"ext 8", MsgpackWriter{}.ext(1, "abc").bytes, "invalid type: newtype struct" + l2},
        {"nil", Nil(), "invalid type: unit value" + l2},
        {"true", MsgpackWriter{}.boolean(true).bytes, "invalid type: boolean `true`" + l2},
        {"negative fixint", MsgpackWriter{}.negfixint(-5).bytes, "invalid type: integer `-5`" + l2},
        {"uint 64", MsgpackWriter{}.u64(18446744073709551615ull).bytes,
         "invalid type: integer `18446744073709551615`" + l2},
        {"float 64 whole", F(5.0), "invalid type: floating point `5.0`" + l2},
        {"float 32 widened", MsgpackWriter{}.f32(0.1f).bytes,
         "invalid type: floating point `0.10000000149011612`" + l2},
        {"large float without exponent", F(1e21),
         "invalid type: floating point `1000000000000000000000.0`" + l2},
        {"inexact large float by its shortest digits", F(1e23),
         "invalid type: floating point `100000000000000000000000.0`" + l2},
        {"float with a fraction", F(-123.456), "invalid type: floating point `-123.456`" + l2},
        {"smallest denormal", F(5e-324),
         "invalid type: floating point `0." + std::string(323, '0') + "5`" + l2},
        {"largest double", F(1.7976931348623157e308),
         "invalid type: floating point `17976931348623157" + std::string(292, '0') + ".0`" + l2},
        {"small float without exponent", F(1.5e-7),
         "invalid type: floating point `0.00000015`" + l2},
        {"negative zero", F(-0.0), "invalid type: floating point `-0.0`" + l2},
        {"NaN", F(std::numeric_limits<double>::quiet_NaN()),
         "invalid type: floating point `NaN`" + l2},
        {"-inf", F(-std::numeric_limits<double>::infinity()),
         "invalid type: floating point `-inf`" + l2},
        {"reserved byte", {0xc1}, "wrong msgpack marker Reserved"},
        {"str followed by bytes that are never read", cat({S("\"2e"), Bytes(77, 0x81), B("x")}),
         "invalid type: string \"\\\"2e\"" + l2},
        {"float cut short",
         {0xcb, 0x40},
         "IO error while reading data: failed to fill whole buffer"},
        {"str longer than the frame",
         {0xd9, 0x05, 'a'},
         "IO error while reading data: unexpected end of file"},

        // The envelope's own keys.
        {"empty map", map_of({}), "missing field `seq`"},
        {"only seq", map_of({kv("seq", U(1))}), "missing field `type`"},
        {"no seq, whatever else is wrong",
         map_of({kv("type", S("nope")), kv("price", S("x")), kv(Nil(), Nil())}),
         "missing field `seq`"},
        {"Seq and TYPE are ordinary keys", map_of({kv("Seq", U(1)), kv("TYPE", S("depth"))}),
         "missing field `seq`"},
        {"TYPE is no tag", map_of({kv("seq", U(1)), kv("TYPE", S("depth"))}),
         "missing field `type`"},
        {"seq and type as bin keys",
         [] {
             // Keys sent as bin rather than str still name seq and type.
             std::vector<Entry> e = {kv(B("seq"), U(7)), kv(B("type"), S("depth"))};
             // The body follows in declaration order, giving the same Depth as the reference
             // frame.
             for (auto& f : depth_fields()) e.push_back(f);
             return map_of(e);
         }(),
         env(7, kDepth)},
        {"two seq keys with equal values",
         map_of({kv("seq", U(7)), kv("type", S("depth")), kv("seq", U(7))}),
         "duplicate field `seq`"},
        {"second seq is not read", cat({map_of({kv("seq", U(7)), kv("seq", {})}), {0xc1}}),
         "duplicate field `seq`"},
        {"two type keys naming the same variant",
         map_of({kv("seq", U(7)), kv("type", S("depth")), kv("type", S("depth"))}),
         "duplicate field `type`"},
        {"a bad tag before a second type",
         map_of({kv("seq", U(7)), kv("type", S("x")), kv("type", U(0))}),
         std::string("unknown variant `x`, expected ") + kVariants},
        {"a second type fails before its bad value",
         map_of({kv("seq", U(7)), kv("type", U(0)), kv("type", Nil())}), "duplicate field `type`"},
        {"missing seq comes before a bad tag", map_of({kv("type", Nil())}), "missing field `seq`"},
        {"garbage after the frame", cat({depth_frame(), {0xc1, 0xff, 0x00}}), env(7, kDepth)},
        {"map key", cat({MsgpackWriter{}.fixmap(1).fixmap(0).bytes, U(1)}),
         "invalid type: map, expected field identifier"},
        {"array key",
         cat({MsgpackWriter{}.fixmap(2).raw(S("seq")).raw(U(1)).fixarray(0).bytes, U(1)}),
         "invalid type: sequence, expected field identifier"},
        {"ext key", cat({MsgpackWriter{}.fixmap(1).ext(3, "ab").bytes, U(1)}),
         "invalid type: newtype struct, expected field identifier"},
        {"reserved key", {0x81, 0xc1}, "wrong msgpack marker Reserved"},
        {"nil key fails in the body", depth_frame(cat({depth_fields(), {kv(Nil(), U(1))}})),
         "invalid type: unit value, expected field identifier"},
        {"map 32 with a false count",
         cat({MsgpackWriter{}.map32(4294967295u).bytes, S("seq"), U(1)}),
         "IO error while reading marker: failed to fill whole buffer"},
        {"nested array with a false count",
         cat({MsgpackWriter{}
                  .fixmap(2)
                  .raw(S("seq"))
                  .raw(U(1))
                  .raw(S("junk"))
                  .array32(4294967295u)
                  .bytes,
              U(1)}),
         "IO error while reading marker: failed to fill whole buffer"},
        {"str value longer than the frame",
         cat({MsgpackWriter{}.fixmap(1).raw(S("seq")).bytes, {0xda, 0xff, 0xff, 'x'}}),
         "wrong msgpack marker Str16"},
        {"body str value longer than the frame",
         cat({MsgpackWriter{}.fixmap(2).raw(S("seq")).raw(U(1)).raw(S("symbol")).bytes,
              {0xda, 0xff, 0xff, 'x'}}),
         "IO error while reading data: unexpected end of file"},
        {"ext value cut in its type code",
         cat({MsgpackWriter{}.fixmap(2).raw(S("seq")).raw(U(1)).raw(S("x")).bytes, {0xd4}}),
         "IO error while reading data: failed to fill whole buffer"},
        {"ext value cut in its payload",
         cat({MsgpackWriter{}.fixmap(2).raw(S("seq")).raw(U(1)).raw(S("x")).bytes,
              {0xd5, 0x01, 'a'}}),
         "IO error while reading data: unexpected end of file"},
        {"unknown keys hold any value",
         depth_frame(
             cat({depth_fields(),
                  {kv("deep", map_of({kv("a", array_of({map_of({kv("b", Nil())}), U(1)}))})),
                   kv("ext", MsgpackWriter{}.ext(-3, "payload!").bytes),
                   kv("bin", MsgpackWriter{}.bin16(std::string(300, 'z')).bytes),
                   kv("bad utf8", S("\xff\xfe")), kv(U(200), F(1.0)),
                   kv(MsgpackWriter{}.u64(7).bytes, U(1))}})),
         env(7, kDepth)},
        {"signed key fails in the body",
         depth_frame(cat(
             {depth_fields(),
              {kv(MsgpackWriter{}.negfixint(-1).bytes, MsgpackWriter{}.boolean(false).bytes)}})),
         "invalid type: integer `-1`, expected field identifier"},
        {"boolean key fails in the body",
         depth_frame(cat({{kv(MsgpackWriter{}.boolean(true).bytes, U(1))}, depth_fields()})),
         "invalid type: boolean `true`, expected field identifier"},
        {"reserved byte inside an ignored value",
         depth_frame(cat({depth_fields(),
                          {kv("junk", cat({MsgpackWriter{}.fixarray(2).bytes, U(1), {0xc1}}))}})),
         "wrong msgpack marker Reserved"},
        {"1023 containers open at once",
         depth_frame(cat({depth_fields(), {kv("junk", nested_arrays(1022))}})), env(7, kDepth)},
        {"the 1024th container",
         depth_frame(cat({depth_fields(), {kv("junk", nested_arrays(1023))}})),
         "depth limit exceeded"},
        {"an ext counts as a container",
         depth_frame(
             cat({depth_fields(),
                  {kv("junk", cat({Bytes(1022, 0x91), MsgpackWriter{}.ext(1, "a").bytes}))}})),
         "depth limit exceeded"},
        {"an empty map counts as a container",
         depth_frame(cat({depth_fields(), {kv("junk", cat({Bytes(1022, 0x91), {0x80}}))}})),
         "depth limit exceeded"},
        {"depth is given back when a container closes",
         depth_frame(
             cat({depth_fields(), {kv("a", nested_arrays(1022)), kv("b", nested_arrays(1022))}})),
         env(7, kDepth)},
    };
}

// Encodings of "seq".
std::vector<DecodeCase> seq_cases() {
    // Each case is a full Depth frame differing only in how seq is encoded.
    std::vector<DecodeCase> out;
    // Builds a complete Depth frame with the given seq bytes, so a failure can only come from seq.
    const auto with_seq = [](Bytes seq) {
        std::vector<Entry> e = {kv("seq", seq), kv("type", S("depth"))};
        for (auto& f : depth_fields()) e.push_back(f);
        return map_of(e);
    };
    // The value 5 in every integer width, signed forms included; each must decode to seq 5.
    const std::vector<std::pair<std::string, Bytes>> five = {
        {"positive fixint", U(5)},
        {"uint 8", MsgpackWriter{}.u8(5).bytes},
        {"uint 16", MsgpackWriter{}.u16(5).bytes},
        {"uint 32", MsgpackWriter{}.u32(5).bytes},
        {"uint 64", MsgpackWriter{}.u64(5).bytes},
        {"int 8", MsgpackWriter{}.i8(5).bytes},
        {"int 16", MsgpackWriter{}.i16(5).bytes},
        {"int 32", MsgpackWriter{}.i32(5).bytes},
        {"int 64", MsgpackWriter{}.i64(5).bytes},
    };
    // Named cases, expected to give env(5, kDepth).
    for (const auto& [name, bytes] : five)
        out.push_back({"seq " + name, with_seq(bytes), env(5, kDepth)});
    // Suffix of the errors for a seq of the wrong type or out of range.
    const std::string u64 = ", expected u64";
    // The largest u64 and the largest i64 are accepted. Negative values give "invalid value" and
    // floats, nil and booleans "invalid type". Strings, bins, containers, ext and reserved bytes
    // are rejected with a wrong-marker message naming the marker.
    const std::vector<std::pair<Bytes, Expected>> others = {
        {MsgpackWriter{}.u64(18446744073709551615ull).bytes, env(18446744073709551615ull, kDepth)},
        {MsgpackWriter{}.i64(std::numeric_limits<std::int64_t>::max()).bytes,
         env(9223372036854775807ull, kDepth)},
        {MsgpackWriter{}.i8(-1).bytes, "invalid value: integer `-1`" + u64},
        {MsgpackWriter{}.negfixint(-32).bytes, "invalid value: integer `-32`" + u64},
        {MsgpackWriter{}.i64(std::numeric_limits<std::int64_t>::min()).bytes,
         "invalid value: integer `-9223372036854775808`" + u64},
        {F(5.0), "invalid type: floating point `5.0`" + u64},
        {MsgpackWriter{}.f32(2.5f).bytes, "invalid type: floating point `2.5`" + u64},
        {Nil(), "invalid type: unit value" + u64},
        {MsgpackWriter{}.boolean(false).bytes, "invalid type: boolean `false`" + u64},
        {S("5"), "wrong msgpack marker FixStr(1)"},
        {MsgpackWriter{}.str8("5").bytes, "wrong msgpack marker Str8"},
        {MsgpackWriter{}.str32("5").bytes, "wrong msgpack marker Str32"},
        {B("5"), "wrong msgpack marker Bin8"},
        {MsgpackWriter{}.bin16("5").bytes, "wrong msgpack marker Bin16"},
        {array_of({U(5)}), "wrong msgpack marker FixArray(1)"},
        {MsgpackWriter{}.array32(0).bytes, "wrong msgpack marker Array32"},
        {map_of({}), "wrong msgpack marker FixMap(0)"},
        {MsgpackWriter{}.map16(0).bytes, "wrong msgpack marker Map16"},
        {MsgpackWriter{}.ext(1, "abcd").bytes, "wrong msgpack marker FixExt4"},
        {MsgpackWriter{}.ext(1, "abc").bytes, "wrong msgpack marker Ext8"},
        {{0xc1}, "wrong msgpack marker Reserved"},
    };
    // These byte strings carry no names, so cases are numbered in table order.
    int i = 0;
    for (const auto& [bytes, expected] : others) {
        out.push_back({"seq other " + std::to_string(i++), with_seq(bytes), expected});
    }
    // A cut seq value is an end of data, not a marker fault.
    out.push_back({"seq cut short",
                   cat({MsgpackWriter{}.fixmap(1).raw(S("seq")).bytes, {0xcd, 0x01}}),
                   "IO error while reading data: failed to fill whole buffer"});
    // The cut-short case is appended last; its frame is a map holding seq alone.
    return out;
}

// Values of "type".
std::vector<DecodeCase> tag_cases() {
    // Puts type after every body key, so the decoder must accept a tag that arrives after the
    // fields it selects.
    const auto with_tag = [](Bytes tag) {
        std::vector<Entry> e = {kv("seq", U(7))};
        for (auto& f : depth_fields()) e.push_back(f);
        e.push_back(kv("type", tag));  // the tag after the body keys
        return map_of(e);
    };
    // Suffix for tags of a kind that cannot name a variant.
    const std::string vi = ", expected variant identifier";
    // The bound matches the seven names in kVariants.
    const std::string range = ", expected variant index 0 <= i < 7";
    // Index 0 is accepted as positive fixint, uint 8 or uint 64, but not as uint 16, uint 32 or
    // any signed width. Names may come as bin or str 16. Index 7 and above are out of range. Name
    // matching is exact and case-sensitive. An invalid byte in an unknown name is echoed as the
    // UTF-8 replacement sequence EF BF BD.
    const std::vector<std::pair<Bytes, Expected>> cases = {
        {U(0), env(7, kDepth)},
        {MsgpackWriter{}.u8(0).bytes, env(7, kDepth)},
        {MsgpackWriter{}.u64(0).bytes, env(7, kDepth)},
        {B("depth"), env(7, kDepth)},
        {MsgpackWriter{}.str16("depth").bytes, env(7, kDepth)},
        {MsgpackWriter{}.u16(0).bytes, "invalid type: integer `0`" + vi},
        {MsgpackWriter{}.u32(0).bytes, "invalid type: integer `0`" + vi},
        {MsgpackWriter{}.i8(0).bytes, "invalid type: integer `0`" + vi},
        {MsgpackWriter{}.i64(4).bytes, "invalid type: integer `4`" + vi},
        {F(0.0), "invalid type: floating point `0.0`" + vi},
        {MsgpackWriter{}.boolean(true).bytes, "invalid type: boolean `true`" + vi},
        {Nil(), "invalid type: unit value" + vi},
        {array_of({U(0)}), "invalid type: sequence" + vi},
        {map_of({}), "invalid type: map" + vi},
        {MsgpackWriter{}.ext(0, "a").bytes, "invalid type: newtype struct" + vi},
        {U(7), "invalid value: integer `7`" + range},
        {MsgpackWriter{}.u8(255).bytes, "invalid value: integer `255`" + range},
        {MsgpackWriter{}.u64(18446744073709551615ull).bytes,
         "invalid value: integer `18446744073709551615`" + range},
        {S("Depth"), std::string("unknown variant `Depth`, expected ") + kVariants},
        {S(" depth"), std::string("unknown variant ` depth`, expected ") + kVariants},
        {S(""), std::string("unknown variant ``, expected ") + kVariants},
        {B("de\xffpth"), std::string("unknown variant `de\xEF\xBF\xBDpth`, expected ") + kVariants},
        {S("de\xffpth"), std::string("unknown variant `de\xEF\xBF\xBDpth`, expected ") + kVariants},
    };
    // Named by position, like the seq cases.
    std::vector<DecodeCase> out;
    int i = 0;
    for (const auto& [bytes, expected] : cases) {
        out.push_back({"tag " + std::to_string(i++), with_tag(bytes), expected});
    }
    return out;
}

// The message bodies.
std::vector<DecodeCase> body_cases() {
    // Expected Depth records derived from kDepth by changing one field each, one per accepted
    // variation below.
    Depth no_exchange = kDepth;
    // A missing exchange leaves an empty string and is not an error.
    no_exchange.exchange.clear();
    Depth int_price = kDepth;
    int_price.price = 101.0;
    Depth min_position = kDepth;
    // The i32 minimum must survive the round trip.
    min_position.position = std::numeric_limits<std::int32_t>::min();
    Depth negative_size = kDepth;
    // Negative sizes are stored as sent.
    negative_size.size = -1;
    Depth f32_price = kDepth;
    f32_price.price = 0.5;
    Depth u64_price = kDepth;
    // The u64 maximum converted to double is the expected price when price arrives as uint 64.
    u64_price.price = 18446744073709551615.0;
    Depth bin_side = kDepth;
    // A bin value holding a valid two-byte UTF-8 sequence is accepted as text.
    bin_side.side = "\xc3\xa9";

    // Removes the named price field and re-adds it under the given key bytes, then adds key 7.
    // Depth fields are indexed 0 to 6, so 4 is price and 7 lies past the last field and is
    // skipped.
    const auto depth_by_index = [](Bytes price_key) {
        std::vector<Entry> e = depth_with("price", {});
        e.push_back({std::move(price_key), F(10.25)});
        e.push_back({U(7), S("ignored")});
        return depth_frame(e);
    };

    // A sequence row of four elements is accepted, with exchange left empty; row5 carries all
    // five.
    const Bytes row4 = array_of({U(3), S("bid"), F(10.25), U(200)});
    // A full row with exchange, placed under asks.
    const Bytes row5 = array_of({U(4), S("ask"), F(10.5), U(100), S("EDGX")});
    // A map-form row: the integer price 11 is widened to 11.0, the negative position kept, the
    // unknown "extra" key skipped and the absent exchange left empty.
    const Bytes row_map =
        map_of({kv("side", S("ask")), kv("size", U(9)), kv("price", U(11)),
                kv("position", MsgpackWriter{}.negfixint(-2).bytes), kv("extra", map_of({}))});

    // Field order is free and unknown keys are skipped. The first bad value met is reported before
    // a later key fault or a missing field. Integer keys name fields by index only as fixint or
    // uint 64. Snapshot rows may be sequences of four or five elements or maps.
    return {
        {"fields in another order",
         depth_frame({kv("exchange", S("ARCA")), kv("size", U(200)), kv("price", F(10.25)),
                      kv("side", S("bid")), kv("operation", U(1)), kv("position", U(3)),
                      kv("symbol", S("AAPL")), kv("other", map_of({kv("x", U(1))}))}),
         env(7, kDepth)},
        {"seq last and type between the fields",
         map_of({kv("symbol", S("AAPL")), kv("position", U(3)), kv("type", S("depth")),
                 kv("operation", U(1)), kv("side", S("bid")), kv("price", F(10.25)),
                 kv("size", U(200)), kv("exchange", S("ARCA")), kv("seq", U(7))}),
         env(7, kDepth)},
        {"exchange absent", depth_frame(depth_with("exchange", {})), env(7, no_exchange)},
        {"exchange nil", depth_frame(depth_with("exchange", Nil())),
         "invalid type: unit value, expected a string"},
        {"price as integer", depth_frame(depth_with("price", MsgpackWriter{}.u16(101).bytes)),
         env(7, int_price)},
        {"price as float 32", depth_frame(depth_with("price", MsgpackWriter{}.f32(0.5f).bytes)),
         env(7, f32_price)},
        {"price as uint 64",
         depth_frame(depth_with("price", MsgpackWriter{}.u64(18446744073709551615ull).bytes)),
         env(7, u64_price)},
        {"price as text", depth_frame(depth_with("price", S("10.25"))),
         "invalid type: string \"10.25\", expected f64"},
        {"size as float", depth_frame(depth_with("size", F(3.5))),
         "invalid type: floating point `3.5`, expected i64"},
        {"size above i64",
         depth_frame(depth_with("size", MsgpackWriter{}.u64(9223372036854775808ull).bytes)),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"size -1", depth_frame(depth_with("size", MsgpackWriter{}.i64(-1).bytes)),
         env(7, negative_size)},
        {"position above i32",
         depth_frame(depth_with("position", MsgpackWriter{}.u32(2147483648u).bytes)),
         "invalid value: integer `2147483648`, expected i32"},
        {"position below i32",
         depth_frame(depth_with("position", MsgpackWriter{}.i64(-2147483649ll).bytes)),
         "invalid value: integer `-2147483649`, expected i32"},
        {"position i32 minimum",
         depth_frame(depth_with("position", MsgpackWriter{}.i32(-2147483648).bytes)),
         env(7, min_position)},
        {"operation as bool",
         depth_frame(depth_with("operation", MsgpackWriter{}.boolean(true).bytes)),
         "invalid type: boolean `true`, expected i32"},
        {"side as bin of valid UTF-8", depth_frame(depth_with("side", B("\xc3\xa9"))),
         env(7, bin_side)},
        {"side as bin of invalid UTF-8", depth_frame(depth_with("side", B("\xc3"))),
         "invalid value: byte array, expected a string"},
        {"side as str of invalid UTF-8", depth_frame(depth_with("side", S("b\xffid"))),
         "invalid value: byte array, expected a string"},
        {"side as array", depth_frame(depth_with("side", array_of({}))),
         "invalid type: sequence, expected a string"},
        {"symbol as ext", depth_frame(depth_with("symbol", MsgpackWriter{}.ext(5, "ab").bytes)),
         "invalid type: newtype struct, expected a string"},
        {"a body key twice", depth_frame(cat({depth_fields(), {kv("price", F(10.25))}})),
         "duplicate field `price`"},
        {"a body key twice, the second by index",
         depth_frame(cat({depth_fields(), {kv(U(4), Nil())}})), "duplicate field `price`"},
        {"key 4 names price, key 7 is skipped", depth_by_index(U(4)), env(7, kDepth)},
        {"key 4 as uint 64", depth_by_index(MsgpackWriter{}.u64(4).bytes), env(7, kDepth)},
        {"key 4 as uint 16", depth_by_index(MsgpackWriter{}.u16(4).bytes),
         "invalid type: integer `4`, expected field identifier"},
        {"float key", depth_frame(cat({{kv(F(1.0), U(1))}, depth_fields()})),
         "invalid type: floating point `1.0`, expected field identifier"},
        {"a bad value before a later key fault",
         depth_frame(cat({depth_with("size", F(1.5)), {kv(Nil(), U(1))}})),
         "invalid type: floating point `1.5`, expected i64"},
        {"missing symbol and price",
         [] {
             // With price removed, the erased first entry is symbol; both are missing and symbol
             // is reported, the earlier one in field order.
             auto e = depth_with("price", {});
             e.erase(e.begin());
             return depth_frame(e);
         }(),
         "missing field `symbol`"},
        {"a bad value comes before a missing field", depth_frame({kv("size", Nil())}),
         "invalid type: unit value, expected i64"},
        {"symbol compared case-sensitively",
         [] {
             // Renaming only the key to "Symbol" turns it into an unknown key, so symbol is
             // reported missing.
             auto e = depth_fields();
             e[0].key = S("Symbol");
             return depth_frame(e);
         }(),
         "missing field `symbol`"},

        {"trade",
         tagged("trade", {kv("symbol", S("AAPL")), kv("time", S("09:30:00.123")),
                          kv("price", F(10.5)), kv("size", U(100)), kv("exchange", S("NSDQ"))}),
         env(1, Trade{"AAPL", "09:30:00.123", 10.5, 100, "NSDQ"})},
        {"trade by index",
         tagged("trade",
                {kv(U(0), S("AAPL")), kv(U(1), S("t")), kv(U(2), F(10.5)), kv(U(3), U(100))}),
         env(1, Trade{"AAPL", "t", 10.5, 100, ""})},
        {"trade without time",
         tagged("trade", {kv("symbol", S("AAPL")), kv("price", F(10.5)), kv("size", U(100))}),
         "missing field `time`"},
        {"rt volume",
         tagged("rt_volume",
                {kv("symbol", S("AAPL")), kv("total_volume", MsgpackWriter{}.u32(1234567).bytes),
                 kv("vwap", F(10.3))}),
         env(1, RtVolume{"AAPL", 1234567.0, 10.3})},
        {"contract info",
         tagged("contract_info", {kv("symbol", S("AAPL")), kv("long_name", S("Apple Inc")),
                                  kv("industry", S("Technology")), kv("category", S("Computers"))}),
         env(1, ContractInfo{"AAPL", "Apple Inc", "Technology", "Computers"})},
        {"depth status",
         tagged("depth_status", {kv("symbol", S("AAPL")), kv("message", S("halted"))}),
         env(1, DepthStatus{"AAPL", "halted"})},
        {"luld without indicator",
         tagged("luld",
                {kv("symbol", S("AAPL")), kv("limit_up", F(11.0)), kv("limit_down", F(9.0))}),
         env(1, Luld{"AAPL", 11.0, 9.0, std::nullopt})},
        {"luld with nil indicator",
         tagged("luld", {kv("symbol", S("AAPL")), kv("limit_up", F(11.0)), kv("limit_down", F(9.0)),
                         kv("indicator", Nil())}),
         env(1, Luld{"AAPL", 11.0, 9.0, std::nullopt})},
        {"luld with indicator",
         tagged("luld", {kv("symbol", S("AAPL")), kv("limit_up", F(11.0)), kv("limit_down", F(9.0)),
                         kv("indicator", S("A"))}),
         env(1, Luld{"AAPL", 11.0, 9.0, "A"})},
        {"luld with integer indicator",
         tagged("luld", {kv("symbol", S("AAPL")), kv("limit_up", F(11.0)), kv("limit_down", F(9.0)),
                         kv("indicator", U(7))}),
         "invalid type: integer `7`, expected a string"},
        {"tag by index selects luld",
         map_of({kv("seq", U(1)), kv("type", U(6)), kv("symbol", S("X")), kv("limit_up", U(2)),
                 kv("limit_down", U(1))}),
         env(1, Luld{"X", 2.0, 1.0, std::nullopt})},

        {"snapshot rows as sequences and maps",
         snapshot_frame(array_of({row4, row_map}), array_of({row5})),
         env(1, Snapshot{"AAPL",
                         {SnapshotEntry{3, "bid", 10.25, 200, ""},
                          SnapshotEntry{-2, "ask", 11.0, 9, ""}},
                         {SnapshotEntry{4, "ask", 10.5, 100, "EDGX"}}})},
        {"empty snapshot", snapshot_frame(array_of({}), MsgpackWriter{}.array16(0).bytes),
         env(1, Snapshot{"AAPL", {}, {}})},
        {"row of three",
         snapshot_frame(array_of({array_of({U(3), S("bid"), F(10.25)})}), array_of({})),
         "invalid length 3, expected struct SnapshotEntry with 5 elements"},
        {"empty row", snapshot_frame(array_of({array_of({})}), array_of({})),
         "invalid length 0, expected struct SnapshotEntry with 5 elements"},
        {"row of six",
         snapshot_frame(array_of({}),
                        array_of({array_of({U(3), S("bid"), F(10.25), U(1), S("X"), Nil()})})),
         "invalid length 6, expected 5 elements in sequence"},
        {"a bad element before the length fault",
         snapshot_frame(array_of({array_of({F(1.5), S("bid")})}), array_of({})),
         "invalid type: floating point `1.5`, expected i32"},
        {"a bad fifth element before the length fault",
         snapshot_frame(array_of({array_of({U(3), S("bid"), F(10.25), U(1), U(9), Nil()})}),
                        array_of({})),
         "invalid type: integer `9`, expected a string"},
        {"row as text", snapshot_frame(array_of({S("row")}), array_of({})),
         "invalid type: string \"row\", expected struct SnapshotEntry"},
        {"row map without size",
         snapshot_frame(
             array_of({map_of({kv("position", U(1)), kv("side", S("bid")), kv("price", F(1.0))})}),
             array_of({})),
         "missing field `size`"},
        {"row map with a repeated key",
         snapshot_frame(array_of({map_of({kv("position", U(1)), kv(U(0), U(2))})}), array_of({})),
         "duplicate field `position`"},
        {"bids nil", snapshot_frame(Nil(), array_of({})),
         "invalid type: unit value, expected a sequence"},
        {"asks as map", snapshot_frame(array_of({}), map_of({})),
         "invalid type: map, expected a sequence"},
        {"snapshot without asks",
         tagged("snapshot", {kv("symbol", S("AAPL")), kv("bids", array_of({row4}))}),
         "missing field `asks`"},
    };
}

// Every record with each field keyed by its index, in reverse order: the index is the
// field's place in the record, and an index past the last field is skipped.
std::vector<DecodeCase> index_key_cases() {
    // Numbers fields from 0 but emits them last to first. For example, values a, b, c give entries
    // (2, c), (1, b), (0, a). Index keys are written as fixint by U.
    const auto by_index = [](std::initializer_list<Bytes> values) {
        std::vector<Entry> entries;
        // Starts at the count and pre-decrements, so the last value gets index size - 1.
        std::uint8_t i = static_cast<std::uint8_t>(values.size());
        for (auto it = std::rbegin(values); it != std::rend(values); ++it) {
            entries.push_back({U(--i), *it});
        }
        return entries;
    };
    // Appends an empty map under an index one past the last field; each case passes the record's
    // field count, so this entry must be skipped.
    const auto with_extra = [](std::vector<Entry> entries, std::uint8_t index) {
        entries.push_back({U(index), map_of({})});
        return entries;
    };
    // A snapshot row in map form keyed by index, placed in bids below.
    const Bytes row = map_of(with_extra(by_index({U(4), S("ask"), F(10.5), U(100), S("EDGX")}), 5));
    return {
        {"depth",
         tagged("depth",
                with_extra(by_index({S("AAPL"), U(3), U(1), S("bid"), F(10.25), U(200), S("ARCA")}),
                           7)),
         env(1, Depth{"AAPL", 3, 1, "bid", 10.25, 200, "ARCA"})},
        {"trade",
         tagged("trade", with_extra(by_index({S("AAPL"), S("t"), F(10.5), U(100), S("NSDQ")}), 5)),
         env(1, Trade{"AAPL", "t", 10.5, 100, "NSDQ"})},
        {"rt volume", tagged("rt_volume", with_extra(by_index({S("AAPL"), U(12), F(10.3)}), 3)),
         env(1, RtVolume{"AAPL", 12.0, 10.3})},
        {"contract info",
         tagged("contract_info",
                with_extra(by_index({S("AAPL"), S("Apple"), S("Tech"), S("Computers")}), 4)),
         env(1, ContractInfo{"AAPL", "Apple", "Tech", "Computers"})},
        {"snapshot",
         tagged("snapshot", with_extra(by_index({S("AAPL"), array_of({row}), array_of({})}), 3)),
         env(1, Snapshot{"AAPL", {SnapshotEntry{4, "ask", 10.5, 100, "EDGX"}}, {}})},
        {"depth status", tagged("depth_status", with_extra(by_index({S("AAPL"), S("ok")}), 2)),
         env(1, DepthStatus{"AAPL", "ok"})},
        {"luld", tagged("luld", with_extra(by_index({S("AAPL"), F(11.0), F(9.0), S("A")}), 4)),
         env(1, Luld{"AAPL", 11.0, 9.0, "A"})},
    };
}

// gtest prints a failing parameter through this overload, so a case shows by name instead of as
// raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

// Runs both readers on every case; on failure, the message text is checked against
// decode_l2_envelope only.
void check(const DecodeCase& c) {
    SCOPED_TRACE(c.name);
    // Uses the default depth limit, the one read_direct receives explicitly as kL2DepthLimit.
    const auto result = decode_l2_envelope(c.frame);
    // The direct reader takes a frame only when it decodes, and then to the same envelope.
    L2Envelope envelope;
    // read_direct reports success as a bool and fills envelope; envelope is compared only when it
    // reports success.
    const bool direct = l2::read_direct(c.frame, kL2DepthLimit, envelope);
    // Error case: both readers must reject the frame.
    if (const auto* text = std::get_if<std::string>(&c.expected)) {
        ASSERT_FALSE(result.has_value()) << "decoded a frame that must fail with: " << *text;
        EXPECT_EQ(result.error().message(), *text);
        EXPECT_FALSE(direct);
    } else {
        // The decoder's message is streamed so that an unexpected failure shows its reason.
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_EQ(*result, std::get<L2Envelope>(c.expected));
        // A frame that decodes but that read_direct declined fails here.
        ASSERT_TRUE(direct) << "left to the buffered reader";
        EXPECT_EQ(envelope, std::get<L2Envelope>(c.expected));
    }
}

// Fixture that only carries DecodeCase parameters.
class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};
TEST_P(DecodeTable, DecodesOrFailsWithItsText) {
    // Every case runs through the same check.
    check(GetParam());
}

// Test names may hold only letters, digits and underscores, so every other character becomes '_'.
// The index prefix keeps names unique: case 3 named "array 32 cut in its count" becomes
// 3_array_32_cut_in_its_count.
std::string case_name(const ::testing::TestParamInfo<DecodeCase>& info) {
    std::string out = std::to_string(info.index) + "_";
    // The cast avoids passing a negative char to isalnum.
    for (const char c : info.param.name)
        out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

// Each group gets its own prefix, so indices restart per group.
INSTANTIATE_TEST_SUITE_P(Frame, DecodeTable, ::testing::ValuesIn(frame_level_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Seq, DecodeTable, ::testing::ValuesIn(seq_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Tag, DecodeTable, ::testing::ValuesIn(tag_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Body, DecodeTable, ::testing::ValuesIn(body_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(IndexKeys, DecodeTable, ::testing::ValuesIn(index_key_cases()), case_name);

// Non-finite values are stored as sent rather than rejected; NaN is checked with isnan because NaN
// never equals itself.
TEST(Decode, NonFiniteFloatsAreStoredAsSent) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const auto result = decode_l2_envelope(
        tagged("luld", {kv("symbol", S("X")), kv("limit_up", F(inf)), kv("limit_down", F(nan))}));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    const auto& luld = std::get<Luld>(result->body);
    EXPECT_EQ(luld.limit_up, inf);
    EXPECT_TRUE(std::isnan(luld.limit_down));
}

// The frame is zeroed after decoding, so equality afterwards shows the envelope's strings do not
// point into the frame buffer.
TEST(Decode, EnvelopeOwnsItsTexts) {
    Bytes frame = depth_frame();
    const auto result = decode_l2_envelope(frame);
    std::fill(frame.begin(), frame.end(), 0);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, env(7, kDepth));
}

// The optional second argument replaces the default depth limit.
TEST(Decode, DepthLimitIsAParameter) {
    // With a limit of 3 the frame's map and one nested container may be open at once.
    EXPECT_TRUE(
        decode_l2_envelope(depth_frame(cat({depth_fields(), {kv("j", nested_arrays(1))}})), 3));
    // Two nested arrays bring the open total to three, so decoding fails just as the 1024th
    // container does under the default limit.
    const auto deeper =
        decode_l2_envelope(depth_frame(cat({depth_fields(), {kv("j", nested_arrays(2))}})), 3);
    ASSERT_FALSE(deeper);
    EXPECT_EQ(deeper.error().message(), "depth limit exceeded");
}

// Each frame must fail. The second nests a map 32 claiming the maximum count. The third holds a
// complete map that still lacks type. The last writes an ext 32 header by hand whose length bytes
// are all 0xff, followed by one byte.
TEST(Decode, HugeClaimedCountsFailFast) {
    // Counts that claim gigabytes in a handful of bytes, at every level.
    const std::vector<Bytes> frames = {
        MsgpackWriter{}.map32(4294967295u).bytes,
        cat({MsgpackWriter{}
                 .fixmap(2)
                 .raw(S("seq"))
                 .raw(U(1))
                 .raw(S("j"))
                 .map32(4294967295u)
                 .bytes}),
        cat({MsgpackWriter{}.fixmap(2).raw(S("seq")).raw(U(1)).raw(S("j")).bin32("").bytes}),
        cat({{0x82}, S("seq"), U(1), S("j"), {0xc9, 0xff, 0xff, 0xff, 0xff, 0x01}}),
    };
    // Only rejection is asserted; the error text is not checked here.
    for (const auto& frame : frames) {
        const auto result = decode_l2_envelope(frame);
        EXPECT_FALSE(result.has_value());
    }
}

}  // namespace
}  // namespace tarnwick
