// The direct frame reader: one walk from the bytes to the record, nothing buffered, no
// error built. It takes only frames that decode; on anything else it gives up and the
// buffered reader, which words every error, reads the frame again.

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "market/decode.hpp"
#include "market/decode_paths.hpp"
#include "market/l2_fields.hpp"
#include "market/msgpack_cursor.hpp"
#include "market/utf8.hpp"

namespace tarnwick::l2 {

namespace {

constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max();
// The least bytes a snapshot row can take (a four-element array of one-byte values), so a
// claimed row count reserves room only for rows the frame can hold.
constexpr std::size_t kMinRowBytes = 5;

// A key as records match it: the bytes of a str or bin key, or an unsigned 8/64-bit index.
struct Key {
    std::string_view text;
    std::uint64_t index = 0;
    bool is_index = false;
    [[nodiscard]] bool is(std::string_view name) const { return !is_index && text == name; }
};

std::size_t field_index(const Key& key, std::span<const FieldSpec> fields) {
    if (key.is_index) return key.index < fields.size() ? key.index : kUnknown;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == key.text) return i;
    }
    return kUnknown;
}

// Required fields all present, given the bit set of fields seen.
bool complete(std::uint32_t seen, std::span<const FieldSpec> fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && (seen & (1u << i)) == 0) return false;
    }
    return true;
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
            if (key.is("seq")) {
                if (have_seq || !read_seq(out.seq)) return false;
                have_seq = true;
            } else if (key.is("type")) {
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
        switch (variant) {
            case 0:
                return read(body.emplace<Depth>());
            case 1:
                return read(body.emplace<Trade>());
            case 2:
                return read(body.emplace<RtVolume>());
            case 3:
                return read(body.emplace<ContractInfo>());
            case 4:
                return read(body.emplace<Snapshot>());
            case 5:
                return read(body.emplace<DepthStatus>());
            default:
                return read(body.emplace<Luld>());
        }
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
            if (key.is("seq") || key.is("type")) {
                if (again) {
                    if (!skip()) return false;
                } else if (key.is("type") || have_seq || !read_seq(seq)) {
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
            return have_seq && complete(seen, fields_of(record));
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
        if (high >= 0x80 && utf8::validate({data, bytes.size()})) return false;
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

    // One entry of a record: a known field read into place once, an unknown key skipped.
    template <class Read>
    bool field(const Key& key, std::span<const FieldSpec> fields, std::uint32_t& seen, Read read) {
        const std::size_t index = field_index(key, fields);
        if (index == kUnknown) return skip();
        const std::uint32_t bit = 1u << index;
        if (seen & bit) return false;
        seen |= bit;
        return read(index);
    }

    static std::span<const FieldSpec> fields_of(const Depth&) { return kDepthFields; }
    static std::span<const FieldSpec> fields_of(const Trade&) { return kTradeFields; }
    static std::span<const FieldSpec> fields_of(const RtVolume&) { return kRtVolumeFields; }
    static std::span<const FieldSpec> fields_of(const ContractInfo&) { return kContractInfoFields; }
    static std::span<const FieldSpec> fields_of(const Snapshot&) { return kSnapshotFields; }
    static std::span<const FieldSpec> fields_of(const DepthStatus&) { return kDepthStatusFields; }
    static std::span<const FieldSpec> fields_of(const Luld&) { return kLuldFields; }

    bool read_field(Depth& r, const Key& key, std::uint32_t& seen) {
        return field(key, kDepthFields, seen, [&](std::size_t i) {
            switch (i) {
                case 0:
                    return text(r.symbol);
                case 1:
                    return integer(r.position);
                case 2:
                    return integer(r.operation);
                case 3:
                    return text(r.side);
                case 4:
                    return f64(r.price);
                case 5:
                    return integer(r.size);
                default:
                    return text(r.exchange);
            }
        });
    }

    bool read_field(Trade& r, const Key& key, std::uint32_t& seen) {
        return field(key, kTradeFields, seen, [&](std::size_t i) {
            switch (i) {
                case 0:
                    return text(r.symbol);
                case 1:
                    return text(r.time);
                case 2:
                    return f64(r.price);
                case 3:
                    return integer(r.size);
                default:
                    return text(r.exchange);
            }
        });
    }

    bool read_field(RtVolume& r, const Key& key, std::uint32_t& seen) {
        return field(key, kRtVolumeFields, seen, [&](std::size_t i) {
            if (i == 0) return text(r.symbol);
            return f64(i == 1 ? r.total_volume : r.vwap);
        });
    }

    bool read_field(ContractInfo& r, const Key& key, std::uint32_t& seen) {
        return field(key, kContractInfoFields, seen, [&](std::size_t i) {
            std::string* const targets[] = {&r.symbol, &r.long_name, &r.industry, &r.category};
            return text(*targets[i]);
        });
    }

    bool read_field(Snapshot& r, const Key& key, std::uint32_t& seen) {
        return field(key, kSnapshotFields, seen, [&](std::size_t i) {
            if (i == 0) return text(r.symbol);
            return rows(i == 1 ? r.bids : r.asks);
        });
    }

    bool read_field(DepthStatus& r, const Key& key, std::uint32_t& seen) {
        return field(key, kDepthStatusFields, seen,
                     [&](std::size_t i) { return text(i == 0 ? r.symbol : r.message); });
    }

    bool read_field(Luld& r, const Key& key, std::uint32_t& seen) {
        return field(key, kLuldFields, seen, [&](std::size_t i) {
            if (i == 0) return text(r.symbol);
            if (i == 3) return optional_text(r.indicator);
            return f64(i == 1 ? r.limit_up : r.limit_down);
        });
    }

    bool row_field(SnapshotEntry& r, std::size_t i) {
        switch (i) {
            case 0:
                return integer(r.position);
            case 1:
                return text(r.side);
            case 2:
                return f64(r.price);
            case 3:
                return integer(r.size);
            default:
                return text(r.exchange);
        }
    }

    bool row(SnapshotEntry& r) {
        std::uint8_t m;
        if (!marker(m)) return false;
        std::uint64_t n;
        if (array_header(m, n)) {
            // Fields in declaration order; `exchange` may be left off.
            if ((n != 4 && n != 5) || !open()) return false;
            for (std::size_t i = 0; i < n; ++i) {
                if (!row_field(r, i)) return false;
            }
            --open_;
            return true;
        }
        --p_;
        if (!map_header(n) || !open()) return false;
        std::uint32_t seen = 0;
        for (std::uint64_t e = 0; e < n; ++e) {
            Key key;
            if (!read_key(key) || !field(key, kSnapshotEntryFields, seen,
                                         [&](std::size_t i) { return row_field(r, i); })) {
                return false;
            }
        }
        --open_;
        return complete(seen, kSnapshotEntryFields);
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
