// The settings file's text, as any local program or a broken editor may leave it: the
// reader must agree with a plain JSON document model of the same rules, and every record
// it gives must come back unchanged through the writer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "config/settings_layout.hpp"
#include "core/utf8.hpp"

namespace {

using tarnwick::SavedSettings;
using Json = nlohmann::json;

namespace layout = tarnwick::settings_layout;
constexpr auto& kNames = tarnwick::fields::kFieldNames<SavedSettings>;

// One field's value by the file's value rules; false when it breaks them.
bool take_value(const Json& v, std::size_t field, SavedSettings& out) {
    if (v.is_null()) return true;
    return tarnwick::fields::with_field<SavedSettings>(field, [&](const auto& f) {
        using T = layout::ValueOf<decltype(f)>;
        if constexpr (layout::kIsText<T>) {
            if (!v.is_string()) return false;
            out.*f.member = v.get<std::string>();
        } else {
            if (!v.is_number_unsigned()) return false;
            const auto n = v.get<std::uint64_t>();
            if (n > std::numeric_limits<T>::max()) return false;
            out.*f.member = static_cast<T>(n);
        }
        return true;
    });
}

// Finds the first number the JSON library refuses as too large for a double.
struct OverflowFinder final : nlohmann::json_sax<Json> {
    std::size_t end = 0;
    std::string token;
    bool found = false;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string& last,
                     const nlohmann::detail::exception& e) override {
        if (e.id == 406) {
            found = true;
            end = position;
            token = last;
        }
        return false;
    }
};

// The value rules do not care what a number too large for a double is: refused in a
// field's place (it has an exponent or too many digits), skipped under an unknown key.
// The library refuses it outright, so the model puts a small float in its place.
std::string without_overflowing_numbers(std::string text) {
    for (;;) {
        OverflowFinder finder;
        (void)Json::sax_parse(text, &finder, nlohmann::json::input_format_t::json, true);
        if (!finder.found) return text;
        if (finder.end < finder.token.size() ||
            text.compare(finder.end - finder.token.size(), finder.token.size(), finder.token) != 0)
            std::abort();  // the library's position does not point at the token
        // The library stops a number at its first byte that cannot continue it, so a
        // malformed token (1E+400e999) overflows on its first part; left malformed, as the
        // reader leaves it.
        const bool cut_short =
            finder.end < text.size() &&
            std::string_view("0123456789.eE+-").find(text[finder.end]) != std::string_view::npos;
        text.replace(finder.end - finder.token.size(), finder.token.size(),
                     cut_short ? "@" : "0.5");
    }
}

// The same rules on a document model: the record, or none.
std::optional<SavedSettings> model(std::string_view original) {
    if (!tarnwick::utf8::is_valid(original) || original.starts_with("\xEF\xBB\xBF")) return {};
    const std::string text = without_overflowing_numbers(std::string(original));
    bool duplicate = false;
    std::set<std::string> keys;
    Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
            const auto& key = parsed.get_ref<const std::string&>();
            for (const std::string_view name : kNames)
                if (key == name && !keys.insert(key).second) duplicate = true;
        }
        return true;
    };
    Json doc = Json::parse(text.begin(), text.end(), watch, false);
    if (doc.is_discarded() || duplicate) return {};
    SavedSettings out;
    if (doc.is_object()) {
        for (std::size_t i = 0; i < kNames.size(); ++i) {
            auto it = doc.find(kNames[i]);
            if (it != doc.end() && !take_value(*it, i, out)) return {};
        }
        return out;
    }
    if (!doc.is_array() || doc.size() < layout::kShortestArray || doc.size() > kNames.size())
        return {};
    for (std::size_t i = 0; i < doc.size(); ++i)
        if (!take_value(doc[i], i, out)) return {};
    return out;
}

// A record built from the input: presence from two bytes, values from the rest.
SavedSettings record_from(const std::uint8_t* data, std::size_t size) {
    SavedSettings s;
    if (size < 2) return s;
    const unsigned present = data[0] | (data[1] << 8);
    std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    std::size_t i = 0;
    tarnwick::fields::for_each_field<SavedSettings>([&](const auto& f) {
        const auto cut = rest.find('\xFF');
        std::string part(rest.substr(0, cut));
        rest.remove_prefix(cut == std::string_view::npos ? rest.size() : cut + 1);
        if (((present >> i++) & 1) == 0) return;
        using T = layout::ValueOf<decltype(f)>;
        if constexpr (layout::kIsText<T>) {
            s.*f.member = std::move(part);
        } else {
            std::uint64_t n = 0;
            for (unsigned char c : part) n = n * 131 + c;
            s.*f.member = static_cast<T>(n);
        }
    });
    return s;
}

bool texts_are_utf8(const SavedSettings& s) {
    return tarnwick::fields::all_fields<SavedSettings>([&](const auto& f) {
        if constexpr (layout::kIsText<layout::ValueOf<decltype(f)>>) {
            return !(s.*f.member) || tarnwick::utf8::is_valid(*(s.*f.member));
        } else {
            return true;
        }
    });
}

void check_round_trip(const SavedSettings& s) {
    const std::string written = tarnwick::render_saved_settings(s);
    if (written.empty() || written.front() != '{' || written.back() != '}') std::abort();
    std::size_t lines = 1;
    for (char c : written) lines += c == '\n';
    if (lines != kNames.size() + 2) std::abort();
    const auto back = tarnwick::parse_saved_settings(written);
    if (!back || *back != s) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto read = tarnwick::parse_saved_settings(text);
    if (read != model(text)) std::abort();
    if (read) check_round_trip(*read);

    const SavedSettings built = record_from(data, size);
    if (texts_are_utf8(built)) check_round_trip(built);
    return 0;
}
