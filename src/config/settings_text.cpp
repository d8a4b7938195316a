// The settings file's text: a strict reader, which gives a record or nothing, and the writer.

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "config/settings_layout.hpp"
#include "core/utf8.hpp"

namespace tarnwick {

namespace {

using settings_layout::kFieldCount;
using settings_layout::kShortestArray;

// Every event is checked against the record's shape as it arrives, and the first thing out
// of place ends the parse.
class SettingsReader final : public nlohmann::json_sax<nlohmann::json> {
  public:
    SavedSettings result;

    bool null() override { return value_event(Scalar::Null); }
    bool boolean(bool) override { return value_event(Scalar::Other); }
    bool number_integer(number_integer_t) override {
        // Only negative numbers arrive here, "-0" included.
        return value_event(Scalar::Other);
    }
    bool number_unsigned(number_unsigned_t value) override {
        unsigned_ = value;
        return value_event(Scalar::Unsigned);
    }
    bool number_float(number_float_t, const string_t&) override {
        return value_event(Scalar::Other);
    }
    bool string(string_t& value) override {
        string_ = &value;
        return value_event(Scalar::String);
    }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override { return container_start(Top::Object); }
    bool start_array(std::size_t) override { return container_start(Top::Array); }
    bool end_object() override { return container_end(); }
    bool end_array() override { return container_end(); }

    bool key(string_t& key) override {
        if (skip_depth_ > 0 || depth_ != 1) return true;
        current_ = fields::field_named<SavedSettings>(key);
        if (current_ == kFieldCount) return true;  // unknown: its value is skipped
        if (seen_.test(current_)) return false;
        seen_.set(current_);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    enum class Top : std::uint8_t { None, Object, Array };
    enum class Scalar : std::uint8_t { Null, Unsigned, String, Other };

    // The field the next value at depth 1 belongs to; kFieldCount for an unknown key.
    std::size_t target() {
        if (top_ == Top::Array) return element_++;
        return current_;
    }

    bool container_start(Top kind) {
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return true;
        }
        if (depth_ == 0) {
            top_ = kind;
            depth_ = 1;
            return true;
        }
        // A container at depth 1: fine only as the value of an unknown key.
        if (top_ == Top::Object && current_ == kFieldCount) {
            skip_depth_ = 1;
            return true;
        }
        return false;
    }

    bool container_end() {
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        if (top_ == Top::Array && element_ < kShortestArray) return false;
        depth_ = 0;
        return true;
    }

    bool value_event(Scalar kind) {
        if (skip_depth_ > 0) return true;
        if (depth_ == 0) return false;  // the document must be an object or an array
        const std::size_t field = target();
        if (field >= kFieldCount)
            return top_ == Top::Object;  // unknown key, or an element too many
        if (kind == Scalar::Null) return true;
        return fields::with_field<SavedSettings>(field, [&](const auto& f) {
            using T = settings_layout::ValueOf<decltype(f)>;
            if constexpr (settings_layout::kIsText<T>) {
                if (kind != Scalar::String) return false;
                result.*f.member = std::move(*string_);
            } else {
                if (kind != Scalar::Unsigned || unsigned_ > std::numeric_limits<T>::max())
                    return false;
                result.*f.member = static_cast<T>(unsigned_);
            }
            return true;
        });
    }

    Top top_ = Top::None;
    int depth_ = 0;
    int skip_depth_ = 0;
    std::size_t current_ = kFieldCount;
    std::size_t element_ = 0;
    std::bitset<kFieldCount> seen_;
    std::uint64_t unsigned_ = 0;
    string_t* string_ = nullptr;
};

// Numbers no field can hold (written with a fraction or an exponent, or with more digits
// than 64 bits allow) are all alike to the reader: refused in a field's place and skipped
// elsewhere. The JSON library refuses one beyond a double's range (1e999) outright,
// whatever key it belongs to, so each is rewritten as 0.0 before parsing. Only complete,
// well-formed number tokens are rewritten, so nothing malformed becomes valid.
constexpr std::size_t kMaxIntegerDigits = 20;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Whether `token` is an RFC 8259 number, and whether it is one that no field can hold.
bool is_unholdable_number(std::string_view token) {
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t start = i;
        while (i < token.size() && is_digit(token[i])) ++i;
        return i - start;
    };
    if (i < token.size() && token[i] == '-') ++i;
    const std::size_t integer_start = i;
    const std::size_t integer_digits = digits();
    if (integer_digits == 0 || (integer_digits > 1 && token[integer_start] == '0')) return false;
    bool unholdable = integer_digits > kMaxIntegerDigits;
    if (i < token.size() && token[i] == '.') {
        ++i;
        if (digits() == 0) return false;
        unholdable = true;
    }
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
        if (digits() == 0) return false;
        unholdable = true;
    }
    return i == token.size() && unholdable;
}

std::string rewrite_unholdable_numbers(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {  // copied as it is, escapes included
            std::size_t end = i + 1;
            while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
            end = std::min(end + 1, text.size());
            out.append(text.substr(i, end - i));
            i = end;
        } else if (c == '-' || is_digit(c)) {
            std::size_t end = i;
            while (end < text.size() &&
                   (is_digit(text[end]) || text[end] == '.' || text[end] == 'e' ||
                    text[end] == 'E' || text[end] == '+' || text[end] == '-'))
                ++end;
            auto token = text.substr(i, end - i);
            out.append(is_unholdable_number(token) ? std::string_view("0.0") : token);
            i = end;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\r':
                out.append("\\r");
                break;
            default:
                if (c < 0x20)
                    out.append(fmt::format("\\u{:04x}", c));
                else
                    out.push_back(ch);
        }
    }
    out.push_back('"');
}

}  // namespace

std::optional<SavedSettings> parse_saved_settings(std::string_view text) {
    if (!utf8::is_valid(text)) return std::nullopt;
    // The JSON library skips a byte-order mark by itself; the file format has none.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    const std::string rewritten = rewrite_unholdable_numbers(text);
    SettingsReader reader;
    try {
        if (!nlohmann::json::sax_parse(rewritten, &reader, nlohmann::json::input_format_t::json,
                                       true))
            return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return std::move(reader.result);
}

// One line per field, every key written, an absent value as null.
std::string render_saved_settings(const SavedSettings& s) {
    std::string out = "{";
    bool first = true;
    fields::for_each_field<SavedSettings>([&](const auto& field) {
        if (!first) out.push_back(',');
        first = false;
        out.append("\n  ");
        append_json_string(out, field.name);
        out.append(": ");
        const auto& value = s.*field.member;
        if (!value) {
            out.append("null");
        } else if constexpr (settings_layout::kIsText<settings_layout::ValueOf<decltype(field)>>) {
            append_json_string(out, *value);
        } else {
            fmt::format_to(std::back_inserter(out), "{}", *value);
        }
    });
    out.append("\n}");
    return out;
}

}  // namespace tarnwick
