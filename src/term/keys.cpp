/*
 * Turns terminal input bytes into key events. decode_keys walks the buffer and hands each position
 * to parse_escape when it starts with ESC, or to parse_plain otherwise. Each parser answers Done
 * with a byte count and an optional event, or NeedMore. CSI sequences go through parse_params and
 * csi_key onto the tilde, letter and code-point tables. When the bytes end inside an item,
 * settles_by_time decides whether waiting can end it, and settle gives its outcome. Nothing is
 * kept between calls.
 */
#include "term/keys.hpp"

#include <array>
#include <optional>

#include "core/utf8.hpp"

namespace tarnwick::term {

namespace {

// Done consumes `length` bytes with or without an event; NeedMore means the bytes end before the
// item does and nothing is consumed.
enum class Step { Done, NeedMore, Invalid };

struct Parsed {
    Step step = Step::Invalid;
    std::size_t length = 0;
    std::optional<KeyEvent> event;
};

Parsed done(std::size_t len, std::optional<KeyEvent> ev) {
    return {Step::Done, len, ev};
}
Parsed need_more() {
    return {Step::NeedMore, 0, std::nullopt};
}

// A single byte that is not ESC: control keys, ASCII or the start of a UTF-8 character.
Parsed parse_plain(std::string_view in) {
    const auto b = static_cast<unsigned char>(in[0]);
    switch (b) {
        case '\r':
        case '\n':
            return done(1, KeyEvent::named(Key::Enter));
        case '\t':
            return done(1, KeyEvent::named(Key::Tab));
        case 0x7F:
        case 0x08:
            return done(1, KeyEvent::named(Key::Backspace));
        case 0x00:
            return done(1, KeyEvent::character(' ', KEYMOD_CONTROL));
        default:
            break;
    }
    // Ctrl+letter: 0x03 gives Control+'c'. Bytes 0x08, 0x09, 0x0A and 0x0D never get here, because
    // the switch above takes them.
    if (b >= 0x01 && b <= 0x1A) return done(1, KeyEvent::character('a' + b - 1, KEYMOD_CONTROL));
    // 0x1C to 0x1F give Control with '4' to '7', so 0x1D gives Control+'5'.
    if (b >= 0x1C && b <= 0x1F) return done(1, KeyEvent::character('4' + b - 0x1C, KEYMOD_CONTROL));
    if (b < 0x80) {
        const std::uint8_t mods = (b >= 'A' && b <= 'Z') ? KEYMOD_SHIFT : KEYMOD_NONE;
        return done(1, KeyEvent::character(b, mods));
    }
    // UTF-8: wait for the whole character, drop malformed bytes.
    std::size_t len = 0;
    // The lead byte fixes the length; 0x80-0xC1 and 0xF5-0xFF cannot start a character and are
    // dropped one at a time.
    if (b >= 0xC2 && b <= 0xDF)
        len = 2;
    else if (b >= 0xE0 && b <= 0xEF)
        len = 3;
    else if (b >= 0xF0 && b <= 0xF4)
        len = 4;
    else
        return done(1, std::nullopt);
    for (std::size_t i = 1; i < len; ++i) {
        if (i >= in.size()) return need_more();
        // Consumes the lead byte and the continuation bytes before the bad one, which then starts
        // the next parse.
        if (!utf8::is_continuation(static_cast<unsigned char>(in[i]))) return done(i, std::nullopt);
    }
    std::size_t pos = 0;
    const char32_t c = utf8::next_code_point(in.substr(0, len), pos);
    // When the decoder yields the replacement character without using all len bytes, only the lead
    // byte is dropped and the bytes after it are parsed again.
    if (c == utf8::REPLACEMENT && pos != len) return done(1, std::nullopt);
    return done(len, KeyEvent::character(c));
}

// xterm modifier parameter: 1 + bits (shift 1, alt 2, control 4).
std::uint8_t xterm_modifiers(unsigned param) {
    // Param 6 gives bits 5, which is Shift and Control; 0 (an absent field) and 1 give no
    // modifiers.
    if (param < 2) return KEYMOD_NONE;
    const unsigned bits = param - 1;
    std::uint8_t m = KEYMOD_NONE;
    if (bits & 1) m |= KEYMOD_SHIFT;
    if (bits & 2) m |= KEYMOD_ALT;
    if (bits & 4) m |= KEYMOD_CONTROL;
    return m;
}

KeyKind event_kind(unsigned v) {
    // Takes the ':' sub-value of the modifier field, which is 0 when absent, so a plain sequence
    // is a Press.
    return v == 2 ? KeyKind::Repeat : v == 3 ? KeyKind::Release : KeyKind::Press;
}

struct CsiParams {
    std::array<unsigned, 4> main{};  // first value of each ';' field
    std::array<unsigned, 4> sub{};   // second (':') value of each field
    std::size_t count = 0;
    bool private_marker = false;  // '<', '=', '>' or '?' first
};

CsiParams parse_params(std::string_view p) {
    CsiParams out;
    // A marker makes the whole sequence a non-key report, and csi_key drops it.
    if (!p.empty() && (p[0] == '<' || p[0] == '=' || p[0] == '>' || p[0] == '?')) {
        out.private_marker = true;
        p.remove_prefix(1);
    }
    std::size_t field = 0, part = 0;
    // count is the number of fields, capped at four: "1;5" gives main {1, 5} and count 2, and an
    // empty string gives count 0 with every value 0.
    out.count = p.empty() ? 0 : 1;
    for (char c : p) {
        if (c == ';') {
            ++field, part = 0;
            if (field < out.main.size()) out.count = field + 1;
            continue;
        }
        if (c == ':') {
            ++part;
            continue;
        }
        // Other bytes, and the digits of a fifth or later field, are ignored.
        if (c < '0' || c > '9' || field >= out.main.size()) continue;
        unsigned& v = part == 0 ? out.main[field] : out.sub[field];
        if (part > 1) continue;
        // Once a value reaches 100000, further digits are ignored, so a long run of digits cannot
        // overflow.
        if (v < 100000) v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return out;
}

std::optional<KeyEvent> tilde_key(unsigned code) {
    switch (code) {
        case 1:
        case 7:
            return KeyEvent::named(Key::Home);
        case 2:
            return KeyEvent::named(Key::Insert);
        case 3:
            return KeyEvent::named(Key::Delete);
        case 4:
        case 8:
            return KeyEvent::named(Key::End);
        case 5:
            return KeyEvent::named(Key::PageUp);
        case 6:
            return KeyEvent::named(Key::PageDown);
        default:
            break;
    }
    // Tilde codes 11 to 24 map to F1 to F12; 16 and 22 are not in the table and yield no key.
    static constexpr std::array<std::pair<unsigned, unsigned>, 12> F{{{11, 1},
                                                                      {12, 2},
                                                                      {13, 3},
                                                                      {14, 4},
                                                                      {15, 5},
                                                                      {17, 6},
                                                                      {18, 7},
                                                                      {19, 8},
                                                                      {20, 9},
                                                                      {21, 10},
                                                                      {23, 11},
                                                                      {24, 12}}};
    for (auto [c, n] : F)
        if (c == code) return KeyEvent{Key::F, n, KEYMOD_NONE, KeyKind::Press};
    return std::nullopt;
}

std::optional<KeyEvent> letter_key(char final) {
    switch (final) {
        case 'A':
            return KeyEvent::named(Key::Up);
        case 'B':
            return KeyEvent::named(Key::Down);
        case 'C':
            return KeyEvent::named(Key::Right);
        case 'D':
            return KeyEvent::named(Key::Left);
        case 'H':
            return KeyEvent::named(Key::Home);
        case 'F':
            return KeyEvent::named(Key::End);
        case 'P':
            return KeyEvent{Key::F, 1, KEYMOD_NONE, KeyKind::Press};
        case 'Q':
            return KeyEvent{Key::F, 2, KEYMOD_NONE, KeyKind::Press};
        case 'R':
            return KeyEvent{Key::F, 3, KEYMOD_NONE, KeyKind::Press};
        case 'S':
            return KeyEvent{Key::F, 4, KEYMOD_NONE, KeyKind::Press};
        default:
            return std::nullopt;
    }
}

// A key named by its code point, as the "CSI u" and modifyOtherKeys forms send it.
std::optional<KeyEvent> code_point_key(unsigned code, std::uint8_t mods) {
    switch (code) {
        case 13:
            return KeyEvent::named(Key::Enter, mods);
        case 27:
            return KeyEvent::named(Key::Esc, mods);
        case 9:
            return (mods & KEYMOD_SHIFT) ? KeyEvent::named(Key::BackTab, mods)
                                         : KeyEvent::named(Key::Tab, mods);
        case 8:
        case 127:
            return KeyEvent::named(Key::Backspace, mods);
        default:
            break;
    }
    // Control codes, DEL, C1 codes, surrogates and values past U+10FFFF give no event.
    if (code < 0x20 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) ||
        (code >= 0x7F && code < 0xA0))
        return std::nullopt;
    return KeyEvent::character(code, mods);
}

std::optional<KeyEvent> csi_key(std::string_view params, char final) {
    const CsiParams p = parse_params(params);
    if (p.private_marker) return std::nullopt;  // mouse and other reports: not keys
    // Every form takes its modifiers and kind from the second field: ESC [ 1;5A is Control+Up and
    // ESC [ 15;2~ is Shift+F5.
    const std::uint8_t mods = p.count >= 2 ? xterm_modifiers(p.main[1]) : std::uint8_t{KEYMOD_NONE};
    const KeyKind kind = p.count >= 2 ? event_kind(p.sub[1]) : KeyKind::Press;
    std::optional<KeyEvent> ev;
    if (final == '~') {
        if (p.main[0] == 27 && p.count >= 3)  // modifyOtherKeys: CSI 27;mods;code~
            ev = code_point_key(p.main[2], mods);
        else if ((ev = tilde_key(p.main[0])))
            ev->modifiers = mods;
    } else if (final == 'u') {
        ev = code_point_key(p.main[0], mods);
    } else if (final == 'Z') {
        // Shift is added even when no modifier field is sent.
        ev = KeyEvent::named(Key::BackTab, static_cast<std::uint8_t>(mods | KEYMOD_SHIFT));
    } else if ((ev = letter_key(final))) {
        ev->modifiers = mods;
    }
    if (ev) ev->kind = kind;
    return ev;
}

// ESC at in[0].
Parsed parse_escape(std::string_view in) {
    if (in.size() < 2) return need_more();
    const char second = in[1];
    if (second == '[') {
        // CSI: parameter bytes 0x30-0x3F, intermediate bytes 0x20-0x2F, final 0x40-0x7E.
        std::size_t i = 2;
        while (i < in.size()) {
            const auto c = static_cast<unsigned char>(in[i]);
            if (c >= 0x40 && c <= 0x7E) {
                // A complete sequence longer than MAX_SEQUENCE_LENGTH is consumed whole and yields
                // nothing.
                if (i + 1 > MAX_SEQUENCE_LENGTH) return done(i + 1, std::nullopt);
                std::string_view params = in.substr(2, i - 2);
                return done(i + 1, csi_key(params, static_cast<char>(c)));
            }
            // Consumes up to, but not including, the byte that cannot belong to a CSI sequence;
            // that byte starts the next parse.
            if (c < 0x20 || c > 0x3F) return done(i, std::nullopt);  // broken sequence
            ++i;
        }
        return need_more();
    }
    if (second == 'O') {
        // ESC O then one letter: ESC O P is F1, and an unknown letter consumes the three bytes
        // with no event.
        if (in.size() < 3) return need_more();
        const char final = in[2];
        return done(3, letter_key(final));
    }
    if (second == '\x1b') {
        // ESC ESC [..: Alt with a sequence; treat the first as a plain Esc.
        return done(1, KeyEvent::named(Key::Esc));
    }
    // Alt + key.
    Parsed inner = parse_plain(in.substr(1));
    // ESC before a partial UTF-8 character waits like the character alone; once complete, ESC é
    // gives Alt+é.
    if (inner.step == Step::NeedMore) return need_more();
    if (inner.event) inner.event->modifiers |= KEYMOD_ALT;
    return done(1 + inner.length, inner.event);
}

// Whether an unfinished sequence is settled by time. The rest of a UTF-8 character, alone
// or after ESC, is not: its next byte either completes it or shows it broken.
bool settles_by_time(std::string_view in) {
    if (in[0] != '\x1b') return false;
    if (in.size() < 2) return true;
    const auto second = static_cast<unsigned char>(in[1]);
    // ESC followed by a UTF-8 lead byte 0xC2-0xF4 waits for the character, not the clock.
    return second < 0xC2 || second > 0xF4;
}

// What an unfinished sequence at the end becomes once no more bytes are coming.
Parsed settle(std::string_view in) {
    if (in[0] != '\x1b') return done(in.size(), std::nullopt);  // a truncated UTF-8 character
    // A lone ESC becomes Esc, and ESC plus one byte becomes Alt with that key (ESC a gives
    // Alt+'a'); longer partial sequences such as ESC [ 1 are dropped whole.
    if (in.size() == 1) return done(1, KeyEvent::named(Key::Esc));
    if (in.size() == 2) {
        Parsed alt = parse_plain(in.substr(1));
        if (alt.event) alt.event->modifiers |= KEYMOD_ALT;
        return done(2, alt.event);
    }
    return done(in.size(), std::nullopt);
}

}  // namespace

DecodedKeys decode_keys(std::string_view input, std::chrono::milliseconds since_last_byte) {
    DecodedKeys out;
    std::size_t pos = 0;
    while (pos < input.size()) {
        const std::string_view rest = input.substr(pos);
        Parsed p = rest[0] == '\x1b' ? parse_escape(rest) : parse_plain(rest);
        if (p.step == Step::NeedMore) {
            const bool by_time = settles_by_time(rest);
            // Waits when the rest is under MAX_SEQUENCE_LENGTH and either only more bytes can end
            // it or the timeout has not passed. ESC alone at 10 ms stops here with consumed 0 and
            // rest_times_out true; the same call at 60 ms settles it to Esc with consumed 1.
            if (rest.size() < MAX_SEQUENCE_LENGTH &&
                (!by_time || since_last_byte < ESC_SEQUENCE_TIMEOUT)) {
                out.rest_times_out = by_time;
                break;
            }
            // Reached after the timeout, or once an unfinished CSI sequence has grown to
            // MAX_SEQUENCE_LENGTH bytes.
            p = settle(rest);
        }
        if (p.event) out.events.push_back(*p.event);
        // Advances at least one byte per pass, so the loop always ends.
        pos += std::max<std::size_t>(p.length, 1);
    }
    out.consumed = pos;
    return out;
}

}  // namespace tarnwick::term
