#pragma once

// Peer text on its way to the log file or standard error: control characters are written
// in a visible form, so a hostile peer cannot move the cursor, set the terminal title,
// clear the screen, reorder text or forge lines of its own.

#include <string>
#include <string_view>

namespace tarnwick {

enum class Newlines : bool {
    Escape,  // "\n" as well: the output is one line
    Keep,    // the caller lays out line breaks itself
};

// Appends `text` to `out` with C0 controls and DEL as "\xNN" ("\t", "\n", "\r" for those
// three), C1 controls and bidirectional embeddings, overrides and isolates as "\u{NNNN}",
// and bytes that are not UTF-8 as "\xNN". Every other character, the backslash included,
// is copied unchanged.
void append_escaped(std::string& out, std::string_view text, Newlines newlines);

[[nodiscard]] std::string escape_controls(std::string_view text,
                                          Newlines newlines = Newlines::Escape);

// Whether `text` has anything that append_escaped would change.
[[nodiscard]] bool needs_escaping(std::string_view text, Newlines newlines) noexcept;

}  // namespace tarnwick
