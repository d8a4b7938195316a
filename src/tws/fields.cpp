/*
 * Turns the gateway's field texts into numbers and returns nothing instead of throwing.
 * parse_strict_double is the core: it handles the sign, the words for infinity and NaN, and a
 * strict decimal grammar before std::from_chars converts. The read_ functions add field policies
 * on top: the meaning of an empty field, size markers that mean unset, and integers sent with a
 * zero fraction.
 */
#include "tws/fields.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace tarnwick::tws {

namespace {

// Letter case is folded through unsigned char, since std::tolower on a negative char is undefined.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Checks the decimal/exponent grammar without the sign.
bool valid_decimal_syntax(std::string_view s) {
    std::size_t i = 0;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    }
    // At least one digit is needed on either side of the point: "5." and ".5" pass, while "." and
    // "e3" do not.
    if (int_digits + frac_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
        // An exponent mark needs digits: "1e" and "1e+" fail, while "1e-3" passes.
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

}  // namespace

std::optional<double> parse_strict_double(std::string_view text) {
    bool negative = false;
    std::string_view body = text;
    // Only one sign is taken off, since from_chars would not accept a leading '+'. A second sign,
    // as in "--5", then fails the grammar check.
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    double value = 0.0;
    if (iequals(body, "inf") || iequals(body, "infinity")) {
        value = std::numeric_limits<double>::infinity();
    } else if (iequals(body, "nan")) {
        value = std::numeric_limits<double>::quiet_NaN();
    } else {
        // This check turns away texts that from_chars would still read, such as "nan(x)".
        if (!valid_decimal_syntax(body)) return std::nullopt;
        auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
        if (ptr != body.data() + body.size()) return std::nullopt;
        // Out of range: from_chars leaves the value untouched; give the saturated value.
        if (ec == std::errc::result_out_of_range) {
            bool tiny = false;
            auto e = body.find_first_of("eE");
            if (e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-')
                tiny = true;
            // "1e400" gives infinity and "1e-400" gives 0. The sign is put back afterwards, so
            // "-1e400" gives minus infinity.
            value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        } else if (ec != std::errc{}) {
            return std::nullopt;
        }
    }
    return negative ? -value : value;
}

std::optional<double> read_double(std::string_view text) {
    if (text.empty()) return 0.0;
    return parse_strict_double(text);
}

std::optional<double> read_size(std::string_view text) {
    // Only these exact texts count as markers; "2147483647.0" reads as a number.
    if (text.empty() || text == "2147483647" || text == "9223372036854775807" ||
        text == "1.7976931348623157E308" || text == "1.7976931348623157e308" ||
        text == "1.7976931348623157E+308" || text == "1.7976931348623157e+308")
        return std::numeric_limits<double>::quiet_NaN();
    return parse_strict_double(text);
}

std::optional<std::int64_t> read_int(std::string_view text) {
    std::string_view body = text;
    if (!body.empty() && body.front() == '+') body.remove_prefix(1);
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (ec == std::errc{} && ptr == body.data() + body.size() && !body.empty()) return value;
    // Some gateways write integral values with a fraction ("3.0").
    auto d = parse_strict_double(text);
    if (!d || !std::isfinite(*d) || std::trunc(*d) != *d) return std::nullopt;
    // The bound is 2^63: -2^63 converts exactly, while 2^63 and above would overflow the cast.
    if (*d < -9.2233720368547758e18 || *d >= 9.2233720368547758e18) return std::nullopt;
    return static_cast<std::int64_t>(*d);
}

std::optional<std::int32_t> read_int32(std::string_view text) {
    auto v = read_int(text);
    if (!v || *v < std::numeric_limits<std::int32_t>::min() ||
        *v > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

std::optional<bool> read_bool(std::string_view text) {
    if (text.empty()) return false;
    // Goes through read_int, so "0.0" is false and "2" or "-1" is true.
    auto v = read_int(text);
    if (!v) return std::nullopt;
    return *v != 0;
}

}  // namespace tarnwick::tws
