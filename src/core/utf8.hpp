#pragma once

// The one UTF-8 decoder of the program, and the few helpers built straight on it. Every
// layer (symbol upper-casing, peer text validation, the cell grid, escaping) reads UTF-8
// through `decode`, so they agree on what is valid: shortest forms only, no surrogates,
// nothing above U+10FFFF.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::utf8 {

inline constexpr char32_t REPLACEMENT = 0xFFFD;

enum class Status : std::uint8_t {
    Ok,         // a whole character
    Invalid,    // a byte that no valid sequence can have there
    Truncated,  // the text ends inside a sequence that was valid so far
};

struct Step {
    char32_t code_point = REPLACEMENT;  // meaningful only when Ok
    // Ok: the character's bytes. Invalid: the bytes of the sequence before the bad byte
    // (at least 1). Truncated: the bytes left in the text.
    std::uint8_t length = 1;
    Status status = Status::Invalid;
};

// The sequence at `pos` (which must be inside `text`). The bytes present are checked one
// by one, so running out of text before a bad byte shows up makes it Truncated.
[[nodiscard]] Step decode(std::string_view text, std::size_t pos) noexcept;

struct Fault {
    std::size_t valid_up_to = 0;
    std::optional<std::size_t> error_len;  // none when the text ends inside a sequence
};

// Where the first bad sequence starts; none when all of `text` is valid.
[[nodiscard]] std::optional<Fault> first_fault(std::string_view text) noexcept;
[[nodiscard]] inline bool is_valid(std::string_view text) noexcept {
    return !first_fault(text);
}

// Appends the UTF-8 form of `c`; surrogates and values above U+10FFFF become U+FFFD.
void append(std::string& out, char32_t c);

}  // namespace tarnwick::utf8
