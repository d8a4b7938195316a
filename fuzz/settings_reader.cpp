// The settings file's text, as any local program or a broken editor may leave it: the
// reader must agree with a plain JSON document model of the same rules, and every record
// it gives must come back unchanged through the writer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "core/cli.hpp"

namespace {

using tarnwick::SavedSettings;
using Json = nlohmann::json;

constexpr std::array<const char*, 9> NAMES = {
    "host",     "port",  "api_key",         "protocol",        "remote",
    "quic_url", "depth", "tunnel_quic_url", "tunnel_ibkr_host"};

std::optional<std::string>* text_slot(SavedSettings& s, std::size_t i) {
    switch (i) {
        case 0:
            return &s.host;
        case 2:
            return &s.api_key;
        case 3:
            return &s.protocol;
        case 4:
            return &s.remote;
        case 5:
            return &s.quic_url;
        case 7:
            return &s.tunnel_quic_url;
        default:
            return &s.tunnel_ibkr_host;
    }
}

// One field's value by the file's value rules; false when it breaks them.
bool take_value(const Json& v, std::size_t field, SavedSettings& out) {
    if (v.is_null()) return true;
    if (field == 1 || field == 6) {
        if (!v.is_number_unsigned()) return false;
        const auto n = v.get<std::uint64_t>();
        if (field == 1) {
            if (n > 65535) return false;
            out.port = static_cast<std::uint16_t>(n);
        } else {
            out.depth = static_cast<std::size_t>(n);
        }
        return true;
    }
    if (!v.is_string()) return false;
    *text_slot(out, field) = v.get<std::string>();
    return true;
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
    if (!tarnwick::cli::is_valid_utf8(original) || original.starts_with("\xEF\xBB\xBF"))
        return {};
    const std::string text = without_overflowing_numbers(std::string(original));
    bool duplicate = false;
    std::set<std::string> keys;
    Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
            const auto& key = parsed.get_ref<const std::string&>();
            for (const char* name : NAMES)
                if (key == name && !keys.insert(key).second) duplicate = true;
        }
        return true;
    };
    Json doc = Json::parse(text.begin(), text.end(), watch, false);
    if (doc.is_discarded() || duplicate) return {};
    SavedSettings out;
    if (doc.is_object()) {
        for (std::size_t i = 0; i < NAMES.size(); ++i) {
            auto it = doc.find(NAMES[i]);
            if (it != doc.end() && !take_value(*it, i, out)) return {};
        }
        return out;
    }
    if (!doc.is_array() || doc.size() < 3 || doc.size() > NAMES.size()) return {};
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
    for (std::size_t i = 0; i < NAMES.size(); ++i) {
        const auto cut = rest.find('\xFF');
        std::string part(rest.substr(0, cut));
        rest.remove_prefix(cut == std::string_view::npos ? rest.size() : cut + 1);
        if (((present >> i) & 1) == 0) continue;
        if (i == 1 || i == 6) {
            std::uint64_t n = 0;
            for (unsigned char c : part) n = n * 131 + c;
            if (i == 1)
                s.port = static_cast<std::uint16_t>(n);
            else
                s.depth = static_cast<std::size_t>(n);
        } else {
            *text_slot(s, i) = std::move(part);
        }
    }
    return s;
}

bool texts_are_utf8(const SavedSettings& s) {
    for (const auto* t : {&s.host, &s.api_key, &s.protocol, &s.remote, &s.quic_url,
                          &s.tunnel_quic_url, &s.tunnel_ibkr_host})
        if (*t && !tarnwick::cli::is_valid_utf8(**t)) return false;
    return true;
}

void check_round_trip(const SavedSettings& s) {
    const std::string written = tarnwick::render_saved_settings(s);
    if (written.empty() || written.front() != '{' || written.back() != '}') std::abort();
    std::size_t lines = 1;
    for (char c : written) lines += c == '\n';
    if (lines != 11) std::abort();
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
