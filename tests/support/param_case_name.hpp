#pragma once

// Names for the cases of parametrized suites, so a failing case names itself.

#include <cstddef>
#include <string>
#include <string_view>

// The case's index, then its text with each run of bytes other than letters and digits as
// one '_' (all that gtest allows in a name), cut short.
inline std::string param_case_name(std::size_t index, std::string_view text) {
    std::string name = std::to_string(index) + "_";
    for (char c : text.substr(0, 64)) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            name += c;
        else if (name.back() != '_')
            name += '_';
    }
    if (name.back() == '_') name.pop_back();
    return name;
}
