/*
 * Makes peer text printable. Control bytes below 0x80 become byte escapes, and so does the newline
 * under Newlines::Escape. Bytes from 0x80 up are decoded as UTF-8: a byte that fails to decode
 * gets a byte escape, and an invisible code point gets a code-point escape. needs_escaping applies
 * the same test and stops at the first hit. append_escaped copies each unchanged run in one
 * append.
 */
#include "core/escape.hpp"

#include "core/utf8.hpp"

namespace tarnwick {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// Bytes that need a second look: controls, DEL and everything that is not ASCII.
bool special(unsigned char b, Newlines newlines) noexcept {
    if (b == '\n') return newlines == Newlines::Escape;
    // Every byte from 0x80 up counts here, valid UTF-8 too; callers decode it to decide.
    return b < 0x20 || b >= 0x7F;
}

bool invisible(char32_t c) noexcept {
    return (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void append_byte_escape(std::string& out, unsigned char b) {
    switch (b) {
        case '\t':
            out.append("\\t");
            return;
        case '\n':
            out.append("\\n");
            return;
        case '\r':
            out.append("\\r");
            return;
        default:
            out.append("\\x");
            out.push_back(HEX[b >> 4]);
            out.push_back(HEX[b & 0xF]);
    }
}

void append_code_point_escape(std::string& out, char32_t c) {
    out.append("\\u{");
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
        const unsigned digit = (c >> shift) & 0xF;
        if (digit == 0 && !started && shift > 0) continue;
        started = true;
        out.push_back(HEX[digit]);
    }
    out.push_back('}');
}

}  // namespace

bool needs_escaping(std::string_view text, Newlines newlines) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (!special(b, newlines)) {
            ++i;
            continue;
        }
        if (b < 0x80) return true;
        const utf8::Step step = utf8::decode(text, i);
        // A sequence that fails to decode or is invisible changes the output; a visible one is
        // skipped whole.
        if (step.status != utf8::Status::Ok || invisible(step.code_point)) return true;
        i += step.length;
    }
    return false;
}

void append_escaped(std::string& out, std::string_view text, Newlines newlines) {
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (!special(b, newlines)) {
            ++i;
            continue;
        }
        if (b >= 0x80) {
            const utf8::Step step = utf8::decode(text, i);
            if (step.status == utf8::Status::Ok && !invisible(step.code_point)) {
                i += step.length;
                continue;
            }
            out.append(text.substr(run, i - run));
            if (step.status == utf8::Status::Ok) {
                append_code_point_escape(out, step.code_point);
                i += step.length;
            } else {
                // Only the lead byte is escaped; the bytes after it are examined again on their
                // own.
                append_byte_escape(out, b);
                ++i;
            }
            run = i;
            continue;
        }
        out.append(text.substr(run, i - run));
        append_byte_escape(out, b);
        run = ++i;
    }
    // The tail after the last escape; all of text when nothing was escaped.
    out.append(text.substr(run));
}

std::string escape_controls(std::string_view text, Newlines newlines) {
    std::string out;
    // Escapes only lengthen, so the output is at least text.size().
    out.reserve(text.size());
    append_escaped(out, text, newlines);
    return out;
}

}  // namespace tarnwick
