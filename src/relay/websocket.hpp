#pragma once

// A WebSocket client connection ("ws" over TCP, "wss" over TLS with peer and host-name
// verification). Beast stays inside websocket_*.cpp; this header only shows the interface.
//
// Beast fails a stream whose read is cancelled or timed out, so every connection reads
// continuously into a channel of messages; callers put their timed waits on that channel.
// Pings are answered with Pongs of the same payload while reading; a Close from the peer
// is answered by the client library and then delivered as `Closed`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/shutdown.hpp"
#include "core/wake.hpp"

namespace tarnwick {

// Messages, and payload bytes, read ahead of the consumer; at either limit the connection
// stops reading. The bytes bound what a relay can make the client hold while its consumer
// waits (a message may be as large as the client library's limit).
inline constexpr std::size_t WS_READ_AHEAD = 1024;
inline constexpr std::size_t WS_READ_AHEAD_BYTES = 4 * 1024 * 1024;

enum class WsMessageKind : std::uint8_t {
    Text,
    Binary,
    Closed,  // the peer's Close message
    Failed,  // a read error or the end of the stream; `payload` holds the error text
};

// What a connection has read ahead of its consumer, in payload bytes. The reader stops
// while it is at the limit; the consumer frees bytes by letting go of messages.
class WsReadAhead {
  public:
    void charge(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        bytes_ += bytes;
    }
    void release(std::size_t bytes) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            bytes_ -= bytes;
            wake = reader_parked_ && bytes_ < WS_READ_AHEAD_BYTES;
            if (wake) reader_parked_ = false;
        }
        if (wake) room_.notify();
    }
    // Waits while the limit is reached.
    boost::asio::awaitable<void> wait_room() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (bytes_ < WS_READ_AHEAD_BYTES) co_return;
                reader_parked_ = true;
            }
            co_await room_.wait();
        }
    }

  private:
    std::mutex mutex_;
    std::size_t bytes_ = 0;
    bool reader_parked_ = false;
    WakeToken room_;
};

// A message's share of its connection's read-ahead, given back when the message goes.
class WsReadCharge {
  public:
    WsReadCharge() = default;
    WsReadCharge(std::shared_ptr<WsReadAhead> owner, std::size_t bytes)
        : owner_(std::move(owner)), bytes_(bytes) {
        owner_->charge(bytes_);
    }
    WsReadCharge(WsReadCharge&& other) noexcept
        : owner_(std::move(other.owner_)), bytes_(std::exchange(other.bytes_, 0)) {}
    WsReadCharge& operator=(WsReadCharge&& other) noexcept {
        if (this != &other) {
            reset();
            owner_ = std::move(other.owner_);
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    ~WsReadCharge() { reset(); }
    void reset() {
        if (owner_) owner_->release(bytes_);
        owner_.reset();
        bytes_ = 0;
    }

  private:
    std::shared_ptr<WsReadAhead> owner_;
    std::size_t bytes_ = 0;
};

// The binary messages taken together from one read: their bytes back to back, and their
// share of the read-ahead, given back when the last of them goes.
struct WsChunk {
    std::string bytes;
    WsReadCharge charge;
};

struct WsMessage {
    WsMessageKind kind = WsMessageKind::Text;
    std::string payload;  // a text, an error text, or a binary message read on its own
    WsReadCharge charge;  // empty for messages not read from the peer
    // A binary message read with others: its bytes in their chunk, in place of `payload`.
    std::shared_ptr<const WsChunk> chunk;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;

    [[nodiscard]] std::string_view data() const {
        if (chunk) return std::string_view(chunk->bytes).substr(offset, size);
        return payload;
    }
};

class WsConnection {
  public:
    WsConnection() = default;
    WsConnection(const WsConnection&) = delete;
    WsConnection& operator=(const WsConnection&) = delete;
    // Releases the connection: the socket is closed and nothing more is sent.
    virtual ~WsConnection() = default;

    // Every message in arrival order; after `Closed` or `Failed` nothing more comes.
    [[nodiscard]] Receiver<WsMessage>& messages() { return messages_; }

    // Sends one text message and waits until it is written out.
    virtual boost::asio::awaitable<Result<void>> send_text(std::string text) = 0;
    // Sends a Close message without status code or reason; awaits no reply. Failures
    // are ignored: the connection is about to be released.
    virtual boost::asio::awaitable<void> send_close() = 0;

  protected:
    Receiver<WsMessage> messages_;
};

using WsConnectionPtr = std::unique_ptr<WsConnection>;

// Stops a connection attempt; used from the attempt's own strand.
class WsConnectCanceller {
  public:
    void cancel();
    [[nodiscard]] bool cancelled() const { return cancelled_; }
    // Registers what stops the attempt's current step; runs at once when already cancelled.
    void on_cancel(std::function<void()> stop);

  private:
    bool cancelled_ = false;
    std::vector<std::function<void()>> stops_;
};

// Opens a connection to a "ws" or "wss" URL (ports 80 and 443 by default) and starts its
// reader. Runs on the caller's strand, which the connection keeps using. A URL that does
// not parse, or has another scheme, is a failed attempt like any other.
boost::asio::awaitable<Result<WsConnectionPtr>> ws_connect(
    std::string url, std::shared_ptr<WsConnectCanceller> canceller);

// The shutdown signal ends a wait when its value reads true or its sending side has gone;
// the feed run only ever sets it to true.

// `ws_connect` raced against the shutdown signal, which is looked at first; none when the
// signal won (the attempt is stopped and its result dropped). Must run on a strand.
boost::asio::awaitable<std::optional<Result<WsConnectionPtr>>> ws_connect_unless_shutdown(
    std::string url, ShutdownReceiver& shutdown);

enum class WsWait : std::uint8_t { Message, Shutdown, Timeout };

struct WsWaitResult {
    WsWait outcome = WsWait::Timeout;
    WsMessage message;  // with `Message`; a reader that vanished reads as `Failed`
};

// The next message, waited for at most `timeout`. The shutdown signal (value true or sending
// side gone) is looked at first, then a message that is ready, then the time limit. Must run
// on a strand.
boost::asio::awaitable<WsWaitResult> wait_for_message(Receiver<WsMessage>& messages,
                                                      ShutdownReceiver& shutdown,
                                                      std::chrono::steady_clock::duration timeout);

}  // namespace tarnwick
