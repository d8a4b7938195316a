/*
 * Strips the API-key parameter from a URL's query. The query is split on '&', and each parameter's
 * name is form-decoded and compared with kApiKeyKey one character at a time.
 */
#include "relay/url_redact.hpp"

#include <cstddef>

#include "relay/control_words.hpp"

namespace tarnwick {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A parameter name compared as form decoding reads it ("api%5Fkey" is api_key too).
bool is_api_key_name(std::string_view name) {
    static constexpr std::string_view wanted = kApiKeyKey;
    std::size_t matched = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        // A '%' decodes only when two hex digits follow it; otherwise, as in a trailing "%4", it
        // is compared literally. For "%41", hi 4 and lo 1 give 4*16+1 = 65.
        if (c == '%' && i + 2 < name.size()) {
            int hi = hex_value(name[i + 1]);
            int lo = hex_value(name[i + 2]);
            if (hi >= 0 && lo >= 0) {
                c = static_cast<char>(hi * 16 + lo);
                i += 2;
            }
        } else if (c == '+') {
            c = ' ';
        }
        // A name longer than the key fails here, before any index past the key's end is read.
        if (matched == wanted.size() || wanted[matched] != c) return false;
        ++matched;
    }
    return matched == wanted.size();
}

}  // namespace

std::string redact_api_key(std::string_view url) {
    std::size_t query_start = url.find('?');
    if (query_start == std::string_view::npos) return std::string(url);
    std::size_t fragment_start = url.find('#', query_start);
    if (fragment_start == std::string_view::npos) fragment_start = url.size();
    std::string_view query = url.substr(query_start + 1, fragment_start - query_start - 1);

    // Empty pieces ("a=1&&b=2", a bare "?") are kept: only the key is taken out.
    std::string kept;
    std::size_t kept_count = 0;
    while (true) {
        std::size_t amp = query.find('&');
        std::string_view param = query.substr(0, amp);
        // A parameter without '=' is all name. For "a=1&K=2&&b=3", with K matching the key, kept
        // becomes "a=1&&b=3".
        if (!is_api_key_name(param.substr(0, param.find('=')))) {
            if (kept_count++ > 0) kept += '&';
            kept += param;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }

    std::string out(url.substr(0, query_start));
    // The '?' is written only when some piece, even an empty one, was kept.
    if (kept_count > 0) {
        out += '?';
        out += kept;
    }
    out += url.substr(fragment_start);
    return out;
}

}  // namespace tarnwick
