// The direct frame reader: one walk from the bytes to the record, nothing buffered, no
// error built. It takes only frames that decode; on anything else it gives up and the
// buffered reader, which words every error, reads the frame again.

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/utf8.hpp"
#include "market/decode.hpp"
#include "market/decode_paths.hpp"
#include "market/envelope_keys.hpp"
#include "market/msgpack_cursor.hpp"
#include "market/record_layout.hpp"

namespace tarnwick::l2 {

namespace {

constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max();
// The least bytes a snapshot row can take (the shortest array of one-byte values), so a
// claimed row count reserves room only for rows the frame can hold.
constexpr std::size_t kMinRowBytes = 1 + kShortestRow;

// A key as records match it: the bytes of a str or bin key, or an unsigned 8/64-bit index.
struct Key {
    std::string_view text;
    std::uint64_t index = 0;
    bool is_index = false;
    [[nodiscard]] bool is(std::string_view name) const { return !is_index && text == name; }
};

template <class Record>
std::size_t field_index(const Key& key) {
    constexpr std::size_t count = kFieldCount<Record>;
    if (key.is_index) return key.index < count ? key.index : kUnknown;
    const std::size_t i = field_named<Record>(key.text);
    return i < count ? i : kUnknown;
}

// Required fields all present, given the bit set of fields seen.
template <class Record>
bool complete(std::uint32_t seen) {
    return (seen & kRequiredFields<Record>) == kRequiredFields<Record>;
}

class Walk : msgpack::Cursor {
  public:
    using Cursor::Cursor;

    bool envelope(L2Envelope& out) {
        std::uint64_t entries;
        if (!map_header(entries) || !open()) return false;
        const std::uint8_t* const first_entry = p_;
        bool have_seq = false;
        std::size_t variant = kUnknown;
        bool body_before_tag = false;
        std::uint64_t e = 0;
        // Up to the tag: "seq", and body keys that can only be read once the record is known.
        for (; e < entries && variant == kUnknown; ++e) {
            Key key;
            if (!read_key(key)) return false;
            if (key.is(kSeqKey)) {
                if (have_seq || !read_seq(out.seq)) return false;
                have_seq = true;
            } else if (key.is(kTypeKey)) {
                if (!read_tag(variant)) return false;
            } else {
                body_before_tag = true;
                if (!skip()) return false;
            }
        }
        if (variant == kUnknown) return false;
        if (!body_before_tag) {
            return with_record(out.body, variant, [&](auto& record) {
                return body(record, entries - e, false, have_seq, out.seq);
            });
        }
        // The tag came after body keys: check the rest, then walk every entry again, now
        // knowing the record.
        std::uint32_t no_record = 0;
        if (!body(no_record, entries - e, false, have_seq, out.seq)) return false;
        const std::uint8_t* const end_of_map = p_;
        p_ = first_entry;
        if (!with_record(out.body, variant, [&](auto& record) {
                return body(record, entries, true, have_seq, out.seq);
            })) {
            return false;
        }
        p_ = end_of_map;
        return true;
    }

  private:
    template <class Read>
    static bool with_record(L2Message& body, std::size_t variant, Read read) {
        return with_variant(variant, [&](auto type) {
            return read(body.emplace<typename decltype(type)::type>());
        });
    }

    // `count` entries of the frame's map after the tag (or all of them once more, `again`,
    // with "seq" and "type" already read): the record's fields, "seq" when still due, unknown
    // keys stepped over. Without a record (a placeholder integer) every body key is stepped
    // over.
    template <class Record>
    bool body(Record& record, std::uint64_t count, bool again, bool& have_seq, std::uint64_t& seq) {
        std::uint32_t seen = 0;
        for (std::uint64_t e = 0; e < count; ++e) {
            Key key;
            if (!read_key(key)) return false;
            if (key.is(kSeqKey) || key.is(kTypeKey)) {
                if (again) {
                    if (!skip()) return false;
                } else if (key.is(kTypeKey) || have_seq || !read_seq(seq)) {
                    return false;  // a second tag or "seq", or a bad "seq"
                } else {
                    have_seq = true;
                }
            } else if (!read_field(record, key, seen)) {
                return false;
            }
        }
        if constexpr (std::is_same_v<Record, std::uint32_t>) {
            return true;
        } else {
            return have_seq && complete<Record>(seen);
        }
    }

    bool read_field(std::uint32_t&, const Key&, std::uint32_t&) { return skip(); }

    bool read_key(Key& key) {
        std::uint8_t m;
        if (!marker(m)) return false;
        if (m <= 0x7f || m == 0xcc || m == 0xcf) {
            key.is_index = true;
            if (m <= 0x7f) {
                key.index = m;
                return true;
            }
            return big_endian(m == 0xcc ? 1 : 8, key.index);
        }
        return string_of(m, key.text);
    }

    bool read_seq(std::uint64_t& seq) {
        std::uint8_t m;
        std::int64_t i;
        bool is_signed;
        if (!marker(m) || !integer_of(m, seq, i, is_signed)) return false;
        if (!is_signed) return true;
        seq = static_cast<std::uint64_t>(i);
        return i >= 0;
    }

    bool read_tag(std::size_t& variant) {
        std::uint8_t m;
        if (!marker(m)) return false;
        if (m <= 0x7f || m == 0xcc || m == 0xcf) {
            std::uint64_t index = m;
            if (m > 0x7f && !big_endian(m == 0xcc ? 1 : 8, index)) return false;
            variant = static_cast<std::size_t>(index);
            return index < kVariantNames.size();
        }
        std::string_view name;
        if (!string_of(m, name)) return false;
        for (std::size_t i = 0; i < kVariantNames.size(); ++i) {
            if (kVariantNames[i] == name) {
                variant = i;
                return true;
            }
        }
        return false;
    }

    // ---- field values ----

    bool text(std::string& out) {
        std::uint8_t m;
        std::string_view bytes;
        if (!marker(m) || !string_of(m, bytes)) return false;
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        // Relay texts are nearly always ASCII, which needs no validator.
        std::uint8_t high = 0;
        for (std::size_t k = 0; k < bytes.size(); ++k) high |= data[k];
        if (high >= 0x80 && !utf8::is_valid({data, bytes.size()})) return false;
        out.assign(bytes);
        return true;
    }

    bool optional_text(std::optional<std::string>& out) {
        if (p_ != end_ && *p_ == 0xc0) {
            ++p_;
            out.reset();
            return true;
        }
        return text(out.emplace());
    }

    template <class Int>
    bool integer(Int& out) {
        std::uint8_t m;
        std::uint64_t u;
        std::int64_t i;
        bool is_signed;
        if (!marker(m) || !integer_of(m, u, i, is_signed)) return false;
        if (is_signed) {
            if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) {
                return false;
            }
            out = static_cast<Int>(i);
            return true;
        }
        if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return false;
        out = static_cast<Int>(u);
        return true;
    }

    bool f64(double& out) {
        std::uint8_t m;
        if (!marker(m)) return false;
        std::uint64_t bits;
        if (m == 0xca) {
            if (!big_endian(4, bits)) return false;
            const auto narrow = static_cast<std::uint32_t>(bits);
            float f;
            std::memcpy(&f, &narrow, sizeof f);
            out = static_cast<double>(f);
            return true;
        }
        if (m == 0xcb) {
            if (!big_endian(8, bits)) return false;
            std::memcpy(&out, &bits, sizeof out);
            return true;
        }
        std::int64_t i;
        bool is_signed;
        if (!integer_of(m, bits, i, is_signed)) return false;
        out = is_signed ? static_cast<double>(i) : static_cast<double>(bits);
        return true;
    }

    // ---- records ----

    bool value(std::string& out) { return text(out); }
    bool value(std::optional<std::string>& out) { return optional_text(out); }
    bool value(std::int32_t& out) { return integer(out); }
    bool value(std::int64_t& out) { return integer(out); }
    bool value(double& out) { return f64(out); }
    bool value(std::vector<SnapshotEntry>& out) { return rows(out); }

    // The field at `index`, read into its member.
    template <class Record>
    bool field_at(Record& r, std::size_t index) {
        return with_field<Record>(index, [&](const auto& field) { return value(r.*field.member); });
    }

    // One entry of a record: a known field read into place once, an unknown key skipped.
    template <class Record>
    bool read_field(Record& r, const Key& key, std::uint32_t& seen) {
        const std::size_t index = field_index<Record>(key);
        if (index == kUnknown) return skip();
        const std::uint32_t bit = 1u << index;
        if (seen & bit) return false;
        seen |= bit;
        return field_at(r, index);
    }

    bool row(SnapshotEntry& r) {
        std::uint8_t m;
        if (!marker(m)) return false;
        std::uint64_t n;
        if (array_header(m, n)) {
            // Fields in declaration order; the optional ones at the end may be left off.
            if (n < kShortestRow || n > kRowLength || !open()) return false;
            for (std::size_t i = 0; i < n; ++i) {
                if (!field_at(r, i)) return false;
            }
            --open_;
            return true;
        }
        --p_;
        if (!map_header(n) || !open()) return false;
        std::uint32_t seen = 0;
        for (std::uint64_t e = 0; e < n; ++e) {
            Key key;
            if (!read_key(key) || !read_field(r, key, seen)) return false;
        }
        --open_;
        return complete<SnapshotEntry>(seen);
    }

    bool rows(std::vector<SnapshotEntry>& out) {
        std::uint8_t m;
        std::uint64_t n;
        if (!marker(m) || !array_header(m, n) || !open()) return false;
        out.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(n, static_cast<std::uint64_t>(end_ - p_) / kMinRowBytes)));
        for (std::uint64_t k = 0; k < n; ++k) {
            if (!row(out.emplace_back())) return false;
        }
        --open_;
        return true;
    }
};

}  // namespace

bool read_direct(std::span<const std::uint8_t> frame, std::size_t depth_limit, L2Envelope& out) {
    return Walk(frame, depth_limit).envelope(out);
}

}  // namespace tarnwick::l2
