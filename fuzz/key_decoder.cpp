// Terminal input in any chunking, with pauses anywhere: the decoder must settle every
// escape sequence once no more bytes arrive, keep back only an unfinished sequence, give
// the same keys as for the same bytes in one read, lose no character of typed text, and
// give only well-formed key events.
//
// Input: byte 0 seeds the read sizes and the pauses (0: one read, no pause); the rest is
// what the terminal sends.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "term/keys.hpp"

namespace {

using tarnwick::term::decode_keys;
using tarnwick::term::ESC_SEQUENCE_TIMEOUT;
using tarnwick::term::Key;
using tarnwick::term::KeyEvent;
using tarnwick::term::MAX_SEQUENCE_LENGTH;

constexpr std::chrono::milliseconds NO_PAUSE{0};

void check_event(const KeyEvent& e) {
    if (e.modifiers > 7) std::abort();
    if (e.key == Key::Char) {
        const char32_t c = e.ch;
        if (c < 0x20 || c == 0x7F || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) std::abort();
    } else if (e.key == Key::F) {
        if (e.ch < 1 || e.ch > 12) std::abort();
    } else if (e.ch != 0) {
        std::abort();
    }
}

// One read's decode; keeps back what is unfinished, at most a sequence's length.
void decode_pending(std::string& pending, std::vector<KeyEvent>& events, bool paused) {
    const auto d = decode_keys(pending, paused ? ESC_SEQUENCE_TIMEOUT : NO_PAUSE);
    if (d.consumed > pending.size()) std::abort();
    const std::size_t kept = pending.size() - d.consumed;
    // After a pause only what waits for a byte, not for time, may be left.
    if (kept > 0 && paused && d.rest_times_out) std::abort();
    if (kept == 0 && d.rest_times_out) std::abort();
    if (kept >= MAX_SEQUENCE_LENGTH) std::abort();
    if (kept > 0) {
        // What is kept back must stay unfinished when decoded again on its own.
        const std::string_view rest = std::string_view(pending).substr(d.consumed);
        const auto again = decode_keys(rest, NO_PAUSE);
        if (again.consumed != 0 || !again.events.empty()) std::abort();
        const auto c = static_cast<unsigned char>(rest[0]);
        if (c != 0x1B && c < 0xC2) std::abort();
    }
    for (const auto& e : d.events) check_event(e);
    events.insert(events.end(), d.events.begin(), d.events.end());
    pending.erase(0, d.consumed);
}

// A control sequence long enough to hit the length cap while unfinished: where the reads
// split it then decides what its tail becomes, so such inputs are not compared.
bool has_overlong_sequence(std::string_view in) {
    for (std::size_t at = in.find("\x1b["); at != std::string_view::npos;
         at = in.find("\x1b[", at + 1)) {
        std::size_t n = 0;
        for (std::size_t i = at + 2; i < in.size(); ++i, ++n) {
            const auto c = static_cast<unsigned char>(in[i]);
            if (c < 0x20 || c > 0x3F) break;
        }
        if (n + 2 >= MAX_SEQUENCE_LENGTH - 4) return true;
    }
    return false;
}

// The characters of printable UTF-8 text, or none when the input is something else.
std::optional<std::vector<char32_t>> printable_text(std::string_view in) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < in.size();) {
        const auto b = static_cast<unsigned char>(in[i]);
        if (b < 0x80) {
            if (b < 0x20 || b == 0x7F) return std::nullopt;
            out.push_back(b);
            ++i;
            continue;
        }
        const std::size_t len = b >= 0xF8 ? 0 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
        if (len == 0 || i + len > in.size()) return std::nullopt;
        char32_t c = b & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            const auto t = static_cast<unsigned char>(in[i + k]);
            if ((t & 0xC0) != 0x80) return std::nullopt;
            c = (c << 6) | (t & 0x3F);
        }
        static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < least[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        out.push_back(c);
        i += len;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t seed = data[0];
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    // Reads as they come, with a pause (an unfinished sequence times out) after some.
    std::vector<KeyEvent> chunked;
    std::vector<std::string_view> segments;  // the bytes between pauses
    std::string pending;
    std::uint32_t state = seed;
    std::size_t segment_start = 0;
    std::size_t at = 0;
    while (at < input.size()) {
        std::size_t chunk = input.size() - at;
        bool pause = false;
        if (seed != 0) {
            state = state * 1103515245u + 12345u;
            chunk = std::min<std::size_t>(chunk, 1 + (state >> 16) % 16);
            pause = ((state >> 8) & 7) == 0;
        }
        pending.append(input.substr(at, chunk));
        at += chunk;
        decode_pending(pending, chunked, false);
        if (pause) {
            decode_pending(pending, chunked, true);
            segments.push_back(input.substr(segment_start, at - segment_start));
            segment_start = at;
        }
    }
    decode_pending(pending, chunked, true);
    segments.push_back(input.substr(segment_start));

    // The same bytes, each stretch between pauses in one read.
    std::vector<KeyEvent> whole;
    std::string carried;
    for (std::string_view segment : segments) {
        carried.append(segment);
        decode_pending(carried, whole, false);
        decode_pending(carried, whole, true);
    }
    if (carried != pending) std::abort();
    if (!has_overlong_sequence(input) && chunked != whole) std::abort();

    // Typed text comes out character for character, however the reads cut it.
    if (const auto text = printable_text(input)) {
        if (chunked.size() != text->size()) std::abort();
        for (std::size_t i = 0; i < text->size(); ++i) {
            const char32_t c = (*text)[i];
            const std::uint8_t shift =
                c >= 'A' && c <= 'Z' ? tarnwick::term::KEYMOD_SHIFT : tarnwick::term::KEYMOD_NONE;
            if (chunked[i] != KeyEvent::character(c, shift)) std::abort();
        }
    }
    return 0;
}
