#pragma once

// A word quoted for a POSIX shell where it needs to be, so that a command made of such words
// runs as printed (or as handed to system()).

#include <string>
#include <string_view>

namespace tarnwick::simkit {

inline std::string shell_word(std::string_view word) {
    const bool plain = !word.empty() && word.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789_-./:=@%+,") == std::string_view::npos;
    if (plain) return std::string(word);
    // Appended rather than "'" + text: GCC 12 sees an overlapping memcpy in that operator+
    // (-Wrestrict, a known false positive) in Release builds.
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

}  // namespace tarnwick::simkit
