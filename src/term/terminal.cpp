#include "term/terminal.hpp"

#include <unistd.h>

#include <string>

#include "log/writer.hpp"

namespace tarnwick::term {

Terminal::~Terminal() {
    if (!cursor_hidden_) return;
    // Runs on the way out, often with the console already gone (a hung-up terminal, a
    // closed pipe): nothing here may throw, and a report that cannot be written is dropped.
    try {
        auto r = backend_->write(SHOW_CURSOR);
        if (r) return;
        const std::string report = "Failed to show the cursor: " + r.error().message() + "\n";
        (void)log::write_all(STDERR_FILENO, report);
    } catch (...) {
    }
}

Result<void> Terminal::clear() {
    if (auto r = backend_->write(CLEAR_SCREEN); !r) return r;
    repaint_ = true;
    return {};
}

Result<void> Terminal::begin_frame() {
    auto size = backend_->size();
    if (!size) return std::unexpected(size.error());
    if (backend_->take_screen_lost()) {
        repaint_ = true;
        cursor_hidden_ = false;
    }
    const Rect area{0, 0, size->width, size->height};
    if (area != current_.area()) {
        // A resized screen is repainted whole.
        current_.resize(area);
        repaint_ = true;
    }
    if (next_.area() != area)
        next_.resize(area);
    else
        next_.reset();
    return {};
}

Result<void> Terminal::end_frame() {
    out_.clear();
    if (repaint_)
        out_ = full_repaint(next_, backend_->colors());
    else
        out_ = diff(current_, next_, backend_->colors());
    if (!cursor_hidden_) out_ += HIDE_CURSOR;
    last_flush_bytes_ = out_.size();
    if (!out_.empty()) {
        if (auto r = backend_->write(out_); !r) return r;
    }
    cursor_hidden_ = true;
    repaint_ = false;
    std::swap(current_, next_);
    return {};
}

}  // namespace tarnwick::term
