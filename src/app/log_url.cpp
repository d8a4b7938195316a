/*
 * Removes api_key query parameters from a URL before it is logged. url_for_log splits the query
 * between '?' and the first '#' into '&'-separated parameters, and names_api_key decodes each name
 * (percent escapes and '+') before comparing it. The kept parameters are joined again with '&',
 * the '?' is dropped when none remain, and the fragment is appended unchanged.
 */
#include "app/log_url.hpp"

namespace tarnwick {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The parameter's name as a server decodes it, so "api%5Fkey" is caught as well.
bool names_api_key(std::string_view parameter) {
    const std::string_view name = parameter.substr(0, parameter.find('='));
    std::string decoded;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // An escape needs two more bytes after '%' and both must be hex digits; anything else,
        // such as "%zz" or a trailing "%4", is kept literally.
        if (name[i] == '%' && i + 2 < name.size()) {
            const int hi = hex_digit(name[i + 1]);
            const int lo = hex_digit(name[i + 2]);
            if (hi >= 0 && lo >= 0) {
                decoded.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        decoded.push_back(name[i] == '+' ? ' ' : name[i]);
    }
    return decoded == "api_key";
}

}  // namespace

std::string url_for_log(std::string_view url) {
    const std::size_t question = url.find('?');
    if (question == std::string_view::npos) return std::string(url);
    std::size_t fragment = url.find('#', question);
    if (fragment == std::string_view::npos) fragment = url.size();

    std::string query;
    std::size_t kept = 0;
    std::string_view rest = url.substr(question + 1, fragment - question - 1);
    for (;;) {
        const std::size_t amp = rest.find('&');
        const std::string_view parameter = rest.substr(0, amp);
        if (!names_api_key(parameter)) {
            if (kept++ > 0) query.push_back('&');
            query.append(parameter);
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }

    std::string out(url.substr(0, question));
    if (kept > 0) {
        out.push_back('?');
        out.append(query);
    }
    out.append(url.substr(fragment));
    return out;
}

}  // namespace tarnwick
