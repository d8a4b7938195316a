#pragma once

// A read buffer between Beast's WebSocket stream and its transport (TCP or TLS). The
// connection's reader fills it with whatever the socket has and takes plain binary frames
// (see ws_fast_frames.hpp) straight out of it; for every other frame it lets Beast read,
// and Beast's reads are served from the buffer but never past the end of the frame in
// hand, nor past the handshake response's header block. So Beast never holds bytes of the
// next frame, and whatever it does with a frame (answer a Ping or a Close, deliver a
// text, fail with its own error) it does exactly as if it read the socket itself.
//
// What this relies on in Beast 1.81 and Asio; look again before an upgrade:
// - Beast reads only through this layer's async_read_some, the handshake response (an
//   HTTP read) as well as frames; it writes through async_write_some and ends the
//   connection through the teardown functions below, which go to the transport itself.
// - Beast asks for as much as its own read buffer holds, or the caller's buffer up to the
//   frame's remainder: it does not stop at a frame's end. This layer does, so that Beast's
//   buffer is empty whenever a message read of its own is over and the frames after it
//   are still here for the reader to take.
// - Beast keeps bytes read past the response's header block as frame data. Hence the
//   handshake gets the header block only up to its blank line; the body of a refusal,
//   which Beast reads as it likes, comes after that.
// - Beast judges a frame header as soon as it has all of it (a control frame once its
//   payload is there too) and fails a bad one at once, a length over read_message_max
//   with a Close 1009, without asking for the payload. So the header always goes up,
//   whatever its length field says.
// - Beast takes short reads as they come, and calls a read's handler only through the
//   executor, never from inside the initiating call; this layer does the same.
// - Asio completes a read into no room at once, with no bytes and no error. A full buffer
//   that nobody takes from therefore fails the stream instead of reading again.
//
// Internal to websocket_plain.cpp and websocket_tls.cpp, and their tests.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include "relay/ws_fast_frames.hpp"

namespace tarnwick::ws_detail {

// Bytes read from the socket in one go. A plain binary frame larger than this goes through
// Beast.
inline constexpr std::size_t WS_FAST_BUFFER_BYTES = 256 * 1024;

// What the reader finds at the head of the buffer.
enum class WsHead : std::uint8_t {
    Plain,     // a whole plain binary frame: take it
    NeedMore,  // not yet a whole header, or a plain frame still arriving: fill
    Beast,     // anything else, or the socket has failed: let Beast read one message
};

template <class Next>
class WsFastStream {
  public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;

    template <class... Args>
    explicit WsFastStream(Args&&... args)
        : next_(std::forward<Args>(args)...),
          data_(std::make_unique<unsigned char[]>(WS_FAST_BUFFER_BYTES)) {}

    Next& next_layer() { return next_; }
    const Next& next_layer() const { return next_; }
    executor_type get_executor() noexcept { return next_.get_executor(); }

    // --- the reader's side; only between Beast's message reads ---

    // The handshake has passed: from here on Beast's reads stop at frame ends.
    void start_frames() { phase_ = Phase::Frames; }

    // `message_max` is Beast's read_message_max (0: no limit).
    [[nodiscard]] WsHead head(std::uint64_t message_max) const {
        WsFrameHead frame;
        return classify(message_max, frame);
    }

    // Takes the frame at the head when it is a whole plain binary frame: its payload, valid
    // until the next fill.
    [[nodiscard]] std::optional<std::pair<const unsigned char*, std::size_t>> take_plain(
        std::uint64_t message_max) {
        WsFrameHead frame;
        if (classify(message_max, frame) != WsHead::Plain) return std::nullopt;
        const unsigned char* payload = data_.get() + begin_ + frame.header_bytes;
        const auto size = static_cast<std::size_t>(frame.payload_bytes);
        begin_ += frame.header_bytes + size;
        return std::pair{payload, size};
    }

    // Reads what the socket has into the buffer. A failure is kept for Beast, which meets
    // it after the bytes before it, as it would on the socket.
    boost::asio::awaitable<void> fill() {
        if (!make_room()) co_return;
        auto [ec, n] = co_await next_.async_read_some(
            boost::asio::buffer(data_.get() + end_, WS_FAST_BUFFER_BYTES - end_),
            boost::asio::as_tuple(boost::asio::use_awaitable));
        filled(ec, n);
    }

    // --- Beast's side ---

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            ReadOp<Buffers>{this, buffers}, token, next_);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

  private:
    WsHead classify(std::uint64_t message_max, WsFrameHead& frame) const {
        if (phase_ != Phase::Frames || frame_left_ != 0) return WsHead::Beast;
        auto parsed = parse_frame_head(data_.get() + begin_, end_ - begin_);
        if (!parsed) return failed_ ? WsHead::Beast : WsHead::NeedMore;
        frame = *parsed;
        const std::uint64_t total = frame.frame_bytes();
        if (!frame.plain_binary || total > WS_FAST_BUFFER_BYTES ||
            (message_max != 0 && frame.payload_bytes > message_max))
            return WsHead::Beast;
        if (total <= end_ - begin_) return WsHead::Plain;
        return failed_ ? WsHead::Beast : WsHead::NeedMore;
    }

    // False when the buffer is full of unread bytes: the stream has failed then. A read into
    // no room completes at once with nothing, so retrying it would spin.
    bool make_room() {
        if (begin_ == end_) {
            begin_ = end_ = 0;
        } else if ((begin_ > 0 && end_ == WS_FAST_BUFFER_BYTES) ||
                   begin_ > WS_FAST_BUFFER_BYTES / 2) {
            // No room left behind the bytes, or more than half the buffer spent before them.
            std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (end_ < WS_FAST_BUFFER_BYTES) return true;
        filled(boost::asio::error::no_buffer_space, 0);
        return false;
    }

    void filled(const boost::system::error_code& ec, std::size_t n) {
        end_ += n;
        if (ec && !failed_) {
            failed_ = true;
            error_ = ec;
        }
    }

    // How many buffered bytes Beast may have now: none when it must wait for the socket.
    [[nodiscard]] std::size_t deliverable() {
        const std::size_t buffered = end_ - begin_;
        if (buffered == 0) return 0;
        if (phase_ == Phase::Body) return buffered;
        if (phase_ == Phase::Response) {
            // Up to and including the blank line that ends the response's header block.
            unsigned matched = matched_;
            std::size_t n = 0;
            while (n < buffered && matched < 4) matched = step_end(matched, data_[begin_ + n++]);
            return n;
        }
        if (frame_left_ == 0) {
            auto frame = parse_frame_head(data_.get() + begin_, buffered);
            // A header cut short by a failed socket goes up as it is, the failure after it.
            if (!frame) return failed_ ? buffered : 0;
            frame_left_ = frame->frame_bytes();
        }
        return static_cast<std::size_t>(std::min<std::uint64_t>(frame_left_, buffered));
    }

    static unsigned step_end(unsigned matched, unsigned char c) {
        static constexpr unsigned char END[] = {'\r', '\n', '\r', '\n'};
        if (c == END[matched]) return matched + 1;
        return c == '\r' ? 1 : 0;
    }

    template <class Buffers>
    std::size_t deliver(const Buffers& buffers, std::size_t allowed) {
        const std::size_t copied =
            boost::asio::buffer_copy(buffers, boost::asio::buffer(data_.get() + begin_, allowed));
        if (phase_ == Phase::Response) {
            for (std::size_t i = 0; i < copied; ++i)
                matched_ = step_end(matched_, data_[begin_ + i]);
            if (matched_ == 4) phase_ = Phase::Body;
        } else if (phase_ == Phase::Frames) {
            frame_left_ -= copied;
        }
        begin_ += copied;
        return copied;
    }

    // Beast's read: buffered bytes up to the current limit, else one socket read into the
    // buffer first. Results are handed over through the executor, never from inside the
    // initiating call.
    template <class Buffers>
    struct ReadOp {
        enum class Step : std::uint8_t { Start, Reading, Done };
        WsFastStream* self;
        Buffers buffers;
        Step step = Step::Start;
        boost::system::error_code result_ec{};
        std::size_t result_n = 0;

        template <class Self>
        void operator()(Self& op, boost::system::error_code ec = {}, std::size_t n = 0) {
            if (step == Step::Done) {
                op.complete(result_ec, result_n);
                return;
            }
            if (step == Step::Reading) self->filled(ec, n);
            const std::size_t wanted = boost::asio::buffer_size(buffers);
            const std::size_t allowed = wanted == 0 ? 0 : self->deliverable();
            // Nothing to hand over: make room for a socket read, or fail for want of it.
            if (allowed == 0 && wanted != 0 && !self->failed_) self->make_room();
            if (allowed > 0 || wanted == 0 || self->failed_) {
                if (allowed > 0)
                    result_n = self->deliver(buffers, allowed);
                else if (wanted != 0)
                    result_ec = self->error_;
                step = Step::Done;
                boost::asio::post(self->next_.get_executor(), std::move(op));
                return;
            }
            step = Step::Reading;
            self->next_.async_read_some(boost::asio::buffer(self->data_.get() + self->end_,
                                                            WS_FAST_BUFFER_BYTES - self->end_),
                                        std::move(op));
        }
    };

    Next next_;
    std::unique_ptr<unsigned char[]> data_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    // Response: the handshake's header block; Body: what follows it until the handshake
    // has passed (only a refusal has a body, which Beast may read as it likes); Frames.
    enum class Phase : std::uint8_t { Response, Body, Frames };
    Phase phase_ = Phase::Response;
    unsigned matched_ = 0;          // bytes of the header block's end seen so far
    std::uint64_t frame_left_ = 0;  // bytes of the frame Beast is reading, not yet handed up
    bool failed_ = false;
    boost::system::error_code error_;
};

// Beast closes the transport below this layer, as it would without it.
template <class Next>
void teardown(boost::beast::role_type role, WsFastStream<Next>& stream,
              boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, WsFastStream<Next>& stream, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace tarnwick::ws_detail
