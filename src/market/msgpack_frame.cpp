#include "market/msgpack_frame.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "market/envelope_keys.hpp"
#include "market/msgpack_describe.hpp"

namespace tarnwick::msgpack {

namespace {

constexpr std::uint8_t kReserved = 0xc1;

std::string invalid_type(const Value& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string wrong_marker(std::uint8_t m) {
    return fmt::format("wrong msgpack marker {}", marker_name(m));
}

// The hot path returns bool and keeps the first failure's text, so that reading a value
// builds no error object.
class Reader {
  public:
    Reader(std::span<const std::uint8_t> bytes, std::size_t depth_limit, const KeepRules& rules,
           Frame& frame)
        : bytes_(bytes),
          depth_limit_(depth_limit),
          rules_(rules),
          row_fields_(rules.row_fields),
          frame_(frame) {
        // Room by the bytes actually present, never by a claimed count: a value takes at
        // least one byte, and a typical frame spends several per value.
        const std::size_t guess = std::min(bytes.size() / 4, kMaxReserve);
        frame_.entries.reserve(std::min<std::size_t>(guess, 32));
        frame_.arena.reserve(guess);
        scratch_.reserve(guess);
    }

    Result<void> read() {
        if (read_frame_map()) return {};
        return fail(std::move(failure_));
    }

  private:
    static constexpr std::size_t kMaxReserve = (std::size_t{1} << 20) / sizeof(Value);

    struct Open {
        Value header;
        std::uint64_t remaining;  // child values still to come
        std::size_t scratch_begin;
        std::size_t level = 0;     // 0: an entry's own value; 1: an element of it; ...
        bool keeping = false;      // whether the children still to come are kept
        bool key_kept = false;     // a map's last key was kept, so its value is too
        bool last_entry = false;   // a map's kept entry after which no reader looks further
        std::uint32_t fields = 0;  // a map's kept keys that name a row field
    };

    bool failed(std::string text) {
        failure_ = std::move(text);
        return false;
    }

    bool read_frame_map() {
        std::uint8_t m;
        Value top;
        if (!marker(m) || !header(m, top)) return false;
        if (top.kind != Kind::Map) return not_a_map(top);
        if (!open()) return false;
        bool have_seq = false;
        for (std::uint64_t n = top.size; n > 0; --n) {
            if (!read_entry(have_seq)) return false;
        }
        if (!have_seq) return failed("missing field `seq`");
        return true;
    }

    std::size_t left() const { return bytes_.size() - pos_; }

    bool marker(std::uint8_t& m) {
        if (pos_ >= bytes_.size()) {
            return failed("IO error while reading marker: failed to fill whole buffer");
        }
        m = bytes_[pos_++];
        return true;
    }

    // A big-endian number of `n` bytes.
    bool number(std::size_t n, std::uint64_t& v) {
        if (left() < n) return failed("IO error while reading data: failed to fill whole buffer");
        v = 0;
        for (std::size_t k = 0; k < n; ++k) v = (v << 8) | bytes_[pos_ + k];
        pos_ += n;
        return true;
    }

    bool payload(std::uint64_t n, const std::uint8_t*& p) {
        if (left() < n) return failed("IO error while reading data: unexpected end of file");
        p = bytes_.data() + pos_;
        pos_ += static_cast<std::size_t>(n);
        return true;
    }

    // Takes one level of the depth allowance for a container about to open.
    bool open() {
        if (open_ + 1 >= depth_limit_) return failed("depth limit exceeded");
        ++open_;
        return true;
    }

    bool set_number(Kind kind, std::size_t n, Value& v) {
        std::uint64_t x;
        if (!number(n, x)) return false;
        v.kind = kind;
        switch (kind) {
            case Kind::I8:
                v.i = static_cast<std::int8_t>(x);
                break;
            case Kind::I16:
                v.i = static_cast<std::int16_t>(x);
                break;
            case Kind::I32:
                v.i = static_cast<std::int32_t>(x);
                break;
            case Kind::I64:
                v.i = static_cast<std::int64_t>(x);
                break;
            case Kind::F32: {
                const auto bits = static_cast<std::uint32_t>(x);
                float f;
                std::memcpy(&f, &bits, sizeof f);
                v.f = static_cast<double>(f);
                break;
            }
            case Kind::F64:
                std::memcpy(&v.f, &x, sizeof v.f);
                break;
            default:
                v.u = x;
                break;
        }
        return true;
    }

    bool set_string(Kind kind, std::uint64_t n, Value& v) {
        if (!payload(n, v.data)) return false;
        v.kind = kind;
        v.size = static_cast<std::size_t>(n);
        if (kind == Kind::Text && !utf8::is_valid(v.byte_span())) {
            v.kind = Kind::Bytes;
            v.from_str = true;
        }
        return true;
    }

    bool set_sized(Kind kind, std::size_t length_bytes, Value& v) {
        std::uint64_t n;
        if (!number(length_bytes, n)) return false;
        if (kind == Kind::Text || kind == Kind::Bytes) return set_string(kind, n, v);
        v.kind = kind;
        v.size = static_cast<std::size_t>(n);
        return true;
    }

    // Reads the marker's own data: numbers whole, str and bin bytes, the count of an array
    // or map, the payload length of an ext (its type code and payload are read by
    // ext_body, after the depth check).
    bool header(std::uint8_t m, Value& v) {
        if (m <= 0x7f) {
            v.kind = Kind::U8;
            v.u = m;
            return true;
        }
        if (m >= 0xe0) {
            v.kind = Kind::I8;
            v.i = static_cast<std::int8_t>(m);
            return true;
        }
        if (m <= 0x8f) {
            v.kind = Kind::Map;
            v.size = m & 0x0f;
            return true;
        }
        if (m <= 0x9f) {
            v.kind = Kind::Seq;
            v.size = m & 0x0f;
            return true;
        }
        if (m <= 0xbf) return set_string(Kind::Text, m & 0x1f, v);
        switch (m) {
            case 0xc0:
                v.kind = Kind::Unit;
                return true;
            case 0xc2:
            case 0xc3:
                v.kind = Kind::Bool;
                v.boolean = m == 0xc3;
                return true;
            case 0xc4:
                return set_sized(Kind::Bytes, 1, v);
            case 0xc5:
                return set_sized(Kind::Bytes, 2, v);
            case 0xc6:
                return set_sized(Kind::Bytes, 4, v);
            case 0xc7:
                return set_sized(Kind::Ext, 1, v);
            case 0xc8:
                return set_sized(Kind::Ext, 2, v);
            case 0xc9:
                return set_sized(Kind::Ext, 4, v);
            case 0xca:
                return set_number(Kind::F32, 4, v);
            case 0xcb:
                return set_number(Kind::F64, 8, v);
            case 0xcc:
                return set_number(Kind::U8, 1, v);
            case 0xcd:
                return set_number(Kind::U16, 2, v);
            case 0xce:
                return set_number(Kind::U32, 4, v);
            case 0xcf:
                return set_number(Kind::U64, 8, v);
            case 0xd0:
                return set_number(Kind::I8, 1, v);
            case 0xd1:
                return set_number(Kind::I16, 2, v);
            case 0xd2:
                return set_number(Kind::I32, 4, v);
            case 0xd3:
                return set_number(Kind::I64, 8, v);
            case 0xd4:
            case 0xd5:
            case 0xd6:
            case 0xd7:
            case 0xd8:
                v.kind = Kind::Ext;
                v.size = std::size_t{1} << (m - 0xd4);
                return true;
            case 0xd9:
                return set_sized(Kind::Text, 1, v);
            case 0xda:
                return set_sized(Kind::Text, 2, v);
            case 0xdb:
                return set_sized(Kind::Text, 4, v);
            case 0xdc:
                return set_sized(Kind::Seq, 2, v);
            case 0xdd:
                return set_sized(Kind::Seq, 4, v);
            case 0xde:
                return set_sized(Kind::Map, 2, v);
            case 0xdf:
                return set_sized(Kind::Map, 4, v);
            default:
                return failed(wrong_marker(m));  // 0xc1
        }
    }

    bool ext_body(Value& v) {
        std::uint64_t type;
        if (!number(1, type)) return false;
        v.ext_type = static_cast<std::int8_t>(type);
        return payload(v.size, v.data);
    }

    bool not_a_map(const Value& v) {
        constexpr std::string_view expected = "struct L2Envelope";
        if ((v.kind == Kind::Seq || v.kind == Kind::Ext) && !open()) return false;
        if (v.kind == Kind::Bytes && v.from_str) {
            return failed("string found to be invalid utf8: " +
                          utf8::describe(*utf8::first_fault(v.byte_span())));
        }
        return failed(invalid_type(v, expected));
    }

    bool read_entry(bool& have_seq) {
        std::uint8_t m;
        Value key;
        if (!marker(m) || !header(m, key)) return false;
        if (key.kind == Kind::Seq || key.kind == Kind::Map || key.kind == Kind::Ext) {
            if (!open()) return false;
            return failed(invalid_type(key, "field identifier"));
        }
        if ((key.kind == Kind::Text || key.kind == Kind::Bytes) && key.bytes() == l2::kSeqKey) {
            if (have_seq) return failed("duplicate field `seq`");
            have_seq = true;
            return read_seq(frame_.seq);
        }
        if (!kept_entry(key)) {
            // No reader looks at this entry, so its value is checked and stepped over, not
            // buffered: a frame that fails costs no more memory than one that decodes.
            return read_value(nullptr);
        }
        frame_.entries.push_back(key);
        return read_value(&frame_.entries);
    }

    // Whether a message reader can reach this entry. Keys that name nothing in any message
    // are skipped by all of them; of the keys of a kind no message accepts, the first fails
    // wherever it is reached; a key some message reads fails as a duplicate at its second
    // occurrence where it names a field (or is the tag) and is skipped where it names nothing.
    bool kept_entry(const Value& key) {
        if (!read_by_some_message(key)) {
            const bool names = key.kind == Kind::Text || key.kind == Kind::Bytes ||
                               key.kind == Kind::U8 || key.kind == Kind::U64;
            if (names || refused_key_kept_) return false;
            refused_key_kept_ = true;
            return true;
        }
        for (SeenKey& seen : seen_keys_) {
            if (same_key(seen.key, key)) return ++seen.count <= 2;
        }
        seen_keys_.push_back(SeenKey{key, 1});
        return true;
    }

    // Both are keys some message reads: texts and byte strings, or field indexes.
    static bool same_key(const Value& a, const Value& b) {
        const bool a_text = a.kind == Kind::Text || a.kind == Kind::Bytes;
        const bool b_text = b.kind == Kind::Text || b.kind == Kind::Bytes;
        if (a_text != b_text) return false;
        return a_text ? a.bytes() == b.bytes() : a.u == b.u;
    }

    // Text and byte-string keys are matched by name; unsigned 8/64-bit keys may be any
    // field index; keys of every other kind fail in the message reader before their value
    // is read.
    bool read_by_some_message(const Value& key) const {
        if (key.kind == Kind::Text || key.kind == Kind::Bytes) {
            return rules_.entry_key(key.bytes());
        }
        return (key.kind == Kind::U8 || key.kind == Kind::U64) && key.u < rules_.entry_indexes;
    }

    bool read_seq(std::uint64_t& seq) {
        constexpr std::string_view expected = "u64";
        std::uint8_t m;
        if (!marker(m)) return false;
        const bool refused_by_marker = (m >= 0x80 && m <= 0xbf) || m == kReserved ||
                                       (m >= 0xc4 && m <= 0xc9) || (m >= 0xd4 && m <= 0xdf);
        if (refused_by_marker) return failed(wrong_marker(m));
        Value v;
        if (!header(m, v)) return false;
        if (v.is_unsigned()) {
            seq = v.u;
            return true;
        }
        if (v.is_signed()) {
            if (v.i >= 0) {
                seq = static_cast<std::uint64_t>(v.i);
                return true;
            }
            return failed(fmt::format("invalid value: integer `{}`, expected {}", v.i, expected));
        }
        return failed(invalid_type(v, expected));
    }

    // Reads one whole value onto `out`; containers are read without recursion, their
    // children gathered on the scratch stack and moved to the arena when complete. Without
    // `out` the value is checked, with the same faults in the same order, and not kept.
    bool read_value(std::vector<Value>* out) {
        const bool keep = out != nullptr;
        stack_.clear();
        for (;;) {
            std::uint8_t m;
            Value v;
            if (!marker(m) || !header(m, v)) return false;
            if (v.kind == Kind::Seq || v.kind == Kind::Map) {
                if (!open()) return false;
                const std::uint64_t children =
                    v.kind == Kind::Map ? 2 * static_cast<std::uint64_t>(v.size) : v.size;
                if (children > 0) {
                    push_open(v, children);
                    continue;
                }
                --open_;
                v.first = frame_.arena.size();
                v.kept = 0;
            } else if (v.kind == Kind::Ext) {
                if (!open() || !ext_body(v)) return false;
                --open_;
            }
            // Hand the finished value to its container; close every container it completes.
            while (!stack_.empty()) {
                Open& top = stack_.back();
                if (keep && kept_child(top, v)) scratch_.push_back(v);
                if (--top.remaining > 0) break;
                v = top.header;
                if (keep) {
                    if (v.kind == Kind::Map) v.size *= 2;
                    v.first = frame_.arena.size();
                    v.kept = static_cast<std::uint32_t>(scratch_.size() - top.scratch_begin);
                    frame_.arena.insert(
                        frame_.arena.end(),
                        scratch_.begin() + static_cast<std::ptrdiff_t>(top.scratch_begin),
                        scratch_.end());
                    scratch_.resize(top.scratch_begin);
                }
                stack_.pop_back();
                --open_;
                if (stack_.empty()) break;
            }
            if (stack_.empty()) {
                if (keep) out->push_back(v);
                return true;
            }
        }
    }

    void push_open(const Value& header, std::uint64_t children) {
        Open open{header, children, scratch_.size()};
        if (stack_.empty()) {
            open.keeping = header.kind == Kind::Seq;  // a list of rows, perhaps
        } else {
            const Open& parent = stack_.back();
            open.level = parent.level + 1;
            // A row of a list that is still being kept.
            open.keeping = open.level == 1 && parent.keeping;
        }
        stack_.push_back(open);
    }

    // Whether `child`, just read, is kept among the children of `top`: only what a row
    // reader can reach (see read_frame).
    bool kept_child(Open& top, const Value& child) {
        if (!top.keeping) return false;
        if (top.header.kind == Kind::Seq) {
            if (top.level == 0) {
                const bool reads = rules_.element_reads != nullptr
                                       ? rules_.element_reads(frame_, child)
                                       : child.kind == Kind::Map || child.kind == Kind::Seq;
                top.keeping = reads;  // the first refused element ends the list
            } else {
                // A row in sequence form: its first elements are its fields.
                top.keeping = scratch_.size() + 1 - top.scratch_begin < row_fields_;
            }
            return true;
        }
        if (top.remaining % 2 == 0) {  // a key of a row in map form
            top.key_kept = true;
            switch (child.kind) {
                case Kind::Text:
                case Kind::Bytes:
                    top.key_kept = rules_.row_key(child.bytes());
                    break;
                case Kind::U8:
                case Kind::U64:
                    top.key_kept = child.u < row_fields_;
                    break;
                default:
                    top.last_entry = true;  // no row accepts a key of this kind
                    return true;
            }
            // A row has `row_fields_` fields: one field key more repeats one of them.
            if (top.key_kept && ++top.fields == row_fields_ + 1) top.last_entry = true;
            return top.key_kept;
        }
        if (top.key_kept && top.last_entry) top.keeping = false;
        return top.key_kept;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    std::size_t depth_limit_;
    const KeepRules& rules_;
    std::uint32_t row_fields_;
    std::size_t open_ = 0;
    Frame& frame_;
    struct SeenKey {
        Value key;
        std::uint32_t count;
    };
    std::vector<SeenKey> seen_keys_;  // at most one per field name, "type" and field index
    bool refused_key_kept_ = false;
    std::vector<Open> stack_;
    std::vector<Value> scratch_;
    std::string failure_;
};

}  // namespace

Result<Frame> read_frame(std::span<const std::uint8_t> bytes, std::size_t depth_limit,
                         const KeepRules& rules) {
    Frame frame;
    Reader reader(bytes, depth_limit, rules, frame);
    if (auto done = reader.read(); !done) return std::unexpected(std::move(done.error()));
    return frame;
}

}  // namespace tarnwick::msgpack
