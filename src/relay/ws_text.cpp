/*
 * Reads one JSON text through a SAX scanner that keeps only the top-level "type" string and the
 * numeric "limit_up" and "limit_down" of a top-level "data" object, so no document tree is ever
 * built. scan_ws_text drives the scanner over the whole text and returns its fields, or none when
 * parsing fails. The other two functions build compact JSON for outgoing texts, with members in
 * the order they are set.
 */
#include "relay/ws_text.hpp"

#include <cstddef>

#include <nlohmann/json.hpp>

#include "relay/control_words.hpp"

namespace tarnwick {

namespace {

using Json = nlohmann::json;

// Tracks only the top-level object and its "data" object; deeper values are skipped.
class FieldScanner final : public nlohmann::json_sax<Json> {
  public:
    // Filled as events arrive, so a later occurrence of a member overwrites an earlier one.
    WsTextFields fields;

    bool null() override { return value(Kind::Other); }
    bool boolean(bool) override { return value(Kind::Other); }
    bool number_integer(number_integer_t v) override { return number(static_cast<double>(v)); }
    bool number_unsigned(number_unsigned_t v) override { return number(static_cast<double>(v)); }
    bool number_float(number_float_t v, const string_t&) override { return number(v); }
    bool string(string_t& v) override {
        // Only a string directly under a top-level object counts as the type; a "type" value of
        // any other kind clears it through value().
        if (at_top_member() && top_key_ == kTypeKey) {
            fields.type = v;
            return true;
        }
        return value(Kind::Other);
    }
    bool binary(binary_t&) override { return value(Kind::Other); }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        // Each key is remembered for its level so that the value after it knows which member it
        // belongs to; keys of any other object at depth 2 are ignored.
        if (depth_ == 1) top_key_ = k;
        if (depth_ == 2 && in_data_) data_key_ = k;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    enum class Kind { Number, Other };

    [[nodiscard]] bool at_top_member() const { return depth_ == 1 && top_is_object_; }

    bool number(double v) {
        number_ = v;
        return value(Kind::Number);
    }

    // A scalar, or the start of a container, as the value of the current member.
    bool value(Kind kind) {
        if (at_top_member()) {
            // Each "data" member resets the limits, so {"data":{"limit_up":5},"data":1} ends with
            // has_data true and limit_up 0.0.
            if (top_key_ == kTypeKey) fields.type.reset();
            if (top_key_ == kDataKey) reset_data();
        } else if (depth_ == 2 && in_data_) {
            double price = kind == Kind::Number ? number_ : 0.0;
            if (data_key_ == kLimitUpKey) fields.limit_up = price;
            if (data_key_ == kLimitDownKey) fields.limit_down = price;
        }
        return true;
    }

    void reset_data() {
        fields.has_data = true;
        fields.limit_up = 0.0;
        fields.limit_down = 0.0;
    }

    bool open(bool object) {
        if (depth_ == 0) {
            top_is_object_ = object;
        } else {
            // This is checked before depth_ grows, while the container is still the member's
            // value; a "data" array sets has_data but never in_data_.
            bool data_member = at_top_member() && top_key_ == kDataKey;
            value(Kind::Other);
            if (data_member && object) in_data_ = true;
        }
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        if (depth_ <= 1) in_data_ = false;
        return true;
    }

    std::size_t depth_ = 0;
    bool top_is_object_ = false;
    bool in_data_ = false;
    double number_ = 0.0;
    std::string top_key_;
    std::string data_key_;
};

}  // namespace

std::optional<WsTextFields> scan_ws_text(std::string_view text) {
    FieldScanner scanner;
    // Strict parsing also fails when anything follows the value.
    bool ok = Json::sax_parse(text.begin(), text.end(), &scanner, Json::input_format_t::json, true);
    if (!ok) return std::nullopt;
    return scanner.fields;
}

std::string ws_action_text(std::string_view action, std::string_view symbol) {
    nlohmann::ordered_json text;
    text[std::string(kActionKey)] = action;
    text[std::string(kSymbolKey)] = symbol;
    // Invalid UTF-8 in action or symbol is written as U+FFFD instead of throwing.
    return text.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string ws_pong_text() {
    nlohmann::ordered_json text;
    text[std::string(kActionKey)] = kPongAction;
    return text.dump();
}

}  // namespace tarnwick
