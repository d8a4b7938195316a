#pragma once

// Key events and the decoder that turns terminal input bytes into them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tarnwick::term {

enum class Key : std::uint8_t {
    Char,  // `KeyEvent.ch` holds the character
    Enter,
    Esc,
    Tab,
    BackTab,
    Backspace,
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    PageUp,
    PageDown,
    Insert,
    Delete,
    F,  // function key; `KeyEvent.ch` holds its number
};

enum KeyModifier : std::uint8_t {
    KEYMOD_NONE = 0,
    KEYMOD_SHIFT = 1 << 0,
    KEYMOD_CONTROL = 1 << 1,
    KEYMOD_ALT = 1 << 2,
};

enum class KeyKind : std::uint8_t { Press, Repeat, Release };

struct KeyEvent {
    Key key = Key::Char;
    char32_t ch = 0;
    std::uint8_t modifiers = KEYMOD_NONE;
    KeyKind kind = KeyKind::Press;

    [[nodiscard]] static constexpr KeyEvent character(char32_t c, std::uint8_t mods = KEYMOD_NONE) {
        return KeyEvent{Key::Char, c, mods, KeyKind::Press};
    }
    [[nodiscard]] static constexpr KeyEvent named(Key k, std::uint8_t mods = KEYMOD_NONE) {
        return KeyEvent{k, 0, mods, KeyKind::Press};
    }
    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// How long a lone ESC waits for the rest of an escape sequence before it counts as Esc.
inline constexpr std::chrono::milliseconds ESC_SEQUENCE_TIMEOUT{50};
// Longest escape sequence kept while waiting for its end; longer ones are dropped.
inline constexpr std::size_t MAX_SEQUENCE_LENGTH = 64;

struct DecodedKeys {
    std::vector<KeyEvent> events;
    std::size_t consumed = 0;  // bytes used; the rest is an unfinished sequence
    // The unfinished rest changes once ESC_SEQUENCE_TIMEOUT passes without another byte.
    bool rest_times_out = false;
};

// Decodes `input`, the bytes not yet consumed. `since_last_byte` is the time since the
// last byte arrived: an unfinished escape sequence at the end waits for more bytes until
// it reaches ESC_SEQUENCE_TIMEOUT; then a lone ESC is Esc, ESC plus one byte is Alt+that
// key, and any other unfinished escape sequence is dropped. An unfinished UTF-8 character
// (also after ESC) waits for its next byte however long that takes: no key is a part of
// one, and a link that splits a character must not lose it. Unknown or malformed
// sequences are consumed and produce nothing.
[[nodiscard]] DecodedKeys decode_keys(std::string_view input,
                                      std::chrono::milliseconds since_last_byte);

}  // namespace tarnwick::term
