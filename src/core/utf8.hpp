#pragma once

// The one home of UTF-8: the decoder, the encoder and the helpers built straight on them.
// Every layer (symbol upper-casing, peer text validation, the cell grid, text fields,
// escaping, the command line) reads UTF-8 through `decode`, so they agree on what is valid:
// shortest forms only, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::utf8 {

inline constexpr char32_t REPLACEMENT = 0xFFFD;

// ---- reading ----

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

[[nodiscard]] constexpr bool is_continuation(unsigned char byte) noexcept {
    return (byte & 0xC0) == 0x80;
}

// The code point at `pos`, and `pos` moved past it. A malformed or truncated sequence gives
// REPLACEMENT and moves one byte, so each of its bytes reads as one character.
char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept;

// The characters as next_code_point steps through them.
[[nodiscard]] std::size_t code_point_count(std::string_view text) noexcept;

// ---- validating ----

struct Fault {
    std::size_t valid_up_to = 0;
    std::optional<std::size_t> error_len;  // none when the text ends inside a sequence
};

// Where the first bad sequence starts; none when all of `text` is valid.
[[nodiscard]] std::optional<Fault> first_fault(std::string_view text) noexcept;
[[nodiscard]] inline bool is_valid(std::string_view text) noexcept {
    return !first_fault(text);
}

// The same for bytes a peer sent.
[[nodiscard]] inline std::optional<Fault> first_fault(
    std::span<const std::uint8_t> bytes) noexcept {
    return first_fault(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
[[nodiscard]] inline bool is_valid(std::span<const std::uint8_t> bytes) noexcept {
    return !first_fault(bytes);
}

// A fault in the words of a validator that stops at the first error: "invalid utf-8
// sequence of {} bytes from index {}" / "incomplete utf-8 byte sequence from index {}".
[[nodiscard]] std::string describe(const Fault& fault);

// The bytes as text, each invalid sequence replaced by one U+FFFD.
[[nodiscard]] std::string lossy(std::span<const std::uint8_t> bytes);

// ---- writing ----

inline constexpr std::size_t kMaxLength = 4;

// Writes the UTF-8 form of `c` and returns its length; surrogates and values above U+10FFFF
// become U+FFFD.
constexpr std::uint8_t encode(char32_t c, std::span<char, kMaxLength> out) noexcept {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = REPLACEMENT;
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

// Appends the UTF-8 form of `c`, as encode writes it.
void append(std::string& out, char32_t c);

// Removes the last whole character; nothing when the text is empty.
void pop_last_char(std::string& text);

}  // namespace tarnwick::utf8
