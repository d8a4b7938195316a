#pragma once

// The terminal object: a double buffer over a Backend. Each draw renders into a fresh
// buffer the size of the console, and writes only the cells that changed since the last
// frame, in one write.

#include <string>
#include <utility>

#include "core/error.hpp"
#include "term/backend.hpp"
#include "term/buffer.hpp"

namespace tarnwick::term {

class Terminal {
  public:
    explicit Terminal(Backend& backend) : backend_(&backend) {}
    // Shows the cursor again if a draw hid it; a failure is reported on standard error.
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Blanks the screen; the next draw repaints every cell.
    Result<void> clear();

    // Takes the console's size, lets `render` draw the whole frame, then flushes.
    template <class Render>
    Result<void> draw(Render&& render) {
        if (auto r = begin_frame(); !r) return r;
        std::forward<Render>(render)(next_);
        return end_frame();
    }

    [[nodiscard]] const Buffer& last_frame() const { return current_; }
    // Bytes written by the last flush, for measurements.
    [[nodiscard]] std::size_t last_flush_bytes() const { return last_flush_bytes_; }

  private:
    Result<void> begin_frame();
    Result<void> end_frame();

    Backend* backend_;
    Buffer current_;  // what the screen shows
    Buffer next_;
    bool repaint_ = true;
    bool cursor_hidden_ = false;
    std::string out_;
    std::size_t last_flush_bytes_ = 0;
};

}  // namespace tarnwick::term
