#pragma once

// Internal to websocket_plain.cpp and websocket_tls.cpp. Beast is slow to compile, so it
// lives only in those two units; nothing else includes this header.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>

#include "core/runtime.hpp"
#include "relay/websocket.hpp"
#include "relay/websocket_detail.hpp"
#include "relay/ws_fast_stream.hpp"

namespace tarnwick::ws_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// How long the peer's answer to a Close sent by the client library is awaited, and how
// often that is looked at.
inline constexpr auto WS_CLOSE_WAIT = std::chrono::seconds(3);
inline constexpr auto WS_CLOSE_POLL = std::chrono::milliseconds(250);
// Read buffer kept between messages.
inline constexpr std::size_t WS_KEPT_BUFFER_BYTES = 1024 * 1024;

// The stream shared by the connection handle and its reader. `keep` holds what the
// transport borrows (the TLS context) and is destroyed after the stream.
template <class Next>
struct WsShared {
    template <class... Args>
    explicit WsShared(std::shared_ptr<void> keep_alive, Args&&... args)
        : keep(std::move(keep_alive)), ws(std::forward<Args>(args)...) {}

    std::shared_ptr<void> keep;
    websocket::stream<WsFastStream<Next>> ws;
    std::shared_ptr<WsReadAhead> read_ahead = std::make_shared<WsReadAhead>();
    bool reader_done = false;  // on the connection's strand

    tcp::socket& socket() { return beast::get_lowest_layer(ws); }
    void close_socket() {
        boost::system::error_code ignored;
        socket().close(ignored);
    }
};

// A client Close frame without status code or reason: FIN + opcode 8, masked, empty payload.
inline std::array<unsigned char, 6> close_frame() {
    thread_local std::mt19937 mask_source{std::random_device{}()};
    std::uint32_t mask = static_cast<std::uint32_t>(mask_source());
    return {0x88,
            0x80,
            static_cast<unsigned char>(mask >> 24),
            static_cast<unsigned char>(mask >> 16),
            static_cast<unsigned char>(mask >> 8),
            static_cast<unsigned char>(mask)};
}

// Chunk buffers of one connection, kept for reuse: a fresh large buffer per batch costs
// more in the allocator (and in the kernel, which gets freed memory back) than the copy.
class WsChunkPool {
  public:
    std::string take() {
        std::lock_guard lock(mutex_);
        if (free_.empty()) return {};
        std::string bytes = std::move(free_.back());
        free_.pop_back();
        return bytes;
    }
    void give(std::string bytes) {
        if (bytes.capacity() > KEPT_BYTES) return;  // the rare big batch is not kept
        std::lock_guard lock(mutex_);
        if (free_.size() < KEPT) free_.push_back(std::move(bytes));
    }

  private:
    static constexpr std::size_t KEPT = 32;
    static constexpr std::size_t KEPT_BYTES = 32 * 1024;
    std::mutex mutex_;
    std::vector<std::string> free_;
};

// Messages of one batch. A few kilobytes of vector: the channel frees it, and freeing
// large blocks at this rate makes the allocator hand memory back to the kernel each time.
inline constexpr std::size_t WS_BATCH_MESSAGES = 128;

// The plain binary frames at the head of the read buffer, up to WS_BATCH_MESSAGES of them,
// as one batch sharing one chunk of bytes and one read-ahead charge.
template <class Next>
std::vector<WsMessage> take_plain_batch(WsFastStream<Next>& layer, std::uint64_t message_max,
                                        const std::shared_ptr<WsReadAhead>& read_ahead,
                                        const std::shared_ptr<WsChunkPool>& pool) {
    std::vector<std::pair<const unsigned char*, std::size_t>> frames;
    frames.reserve(WS_BATCH_MESSAGES);
    std::size_t total = 0;
    while (frames.size() < WS_BATCH_MESSAGES) {
        auto frame = layer.take_plain(message_max);
        if (!frame) break;
        frames.push_back(*frame);
        total += frame->second;
    }
    std::shared_ptr<WsChunk> chunk(new WsChunk{pool->take(), {}}, [pool](WsChunk* done) {
        pool->give(std::move(done->bytes));
        delete done;
    });
    chunk->bytes.resize_and_overwrite(total, [&](char* out, std::size_t) {
        for (const auto& [bytes, size] : frames) {
            if (size > 0) std::memcpy(out, bytes, size);
            out += size;
        }
        return total;
    });
    chunk->charge = WsReadCharge(read_ahead, total);
    std::shared_ptr<const WsChunk> shared_chunk = std::move(chunk);
    std::vector<WsMessage> batch(frames.size());
    std::uint32_t offset = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        batch[i].kind = WsMessageKind::Binary;
        batch[i].offset = offset;
        batch[i].size = static_cast<std::uint32_t>(frames[i].second);
        batch[i].chunk = shared_chunk;
        offset += batch[i].size;
    }
    return batch;
}

// One message read by Beast itself, as the connection delivers it.
inline WsMessage beast_message(const boost::system::error_code& ec, bool text,
                               beast::flat_buffer& buffer,
                               const std::shared_ptr<WsReadAhead>& read_ahead) {
    WsMessage message;
    if (ec == websocket::error::closed) {
        message.kind = WsMessageKind::Closed;
    } else if (ec) {
        message.kind = WsMessageKind::Failed;
        message.payload = ec.message();
    } else {
        message.kind = text ? WsMessageKind::Text : WsMessageKind::Binary;
        auto data = buffer.cdata();
        message.payload.assign(static_cast<const char*>(data.data()), data.size());
        message.charge = WsReadCharge(read_ahead, data.size());
        buffer.consume(buffer.size());
        // A large message leaves a large buffer behind; do not keep it for small ones.
        if (buffer.capacity() > WS_KEPT_BUFFER_BYTES) buffer.shrink_to_fit();
    }
    return message;
}

// Reads the connection until it ends, into `messages_tx`. Plain binary frames are taken
// from the read buffer in batches; everything else is one message read by Beast.
template <class Next>
asio::awaitable<void> read_ws_stream(websocket::stream<WsFastStream<Next>>& ws,
                                     std::shared_ptr<WsReadAhead> read_ahead,
                                     Sender<WsMessage>& messages_tx) {
    beast::flat_buffer buffer;
    auto& layer = ws.next_layer();
    auto pool = std::make_shared<WsChunkPool>();
    for (;;) {
        co_await read_ahead->wait_room();
        const std::uint64_t message_max = ws.read_message_max();
        const WsHead head = layer.head(message_max);
        if (head == WsHead::Plain) {
            auto batch = take_plain_batch(layer, message_max, read_ahead, pool);
            auto sent = co_await messages_tx.send_batch(std::move(batch));
            if (!sent) co_return;
            continue;
        }
        if (head == WsHead::NeedMore) {
            co_await layer.fill();
            continue;
        }
        auto [ec, size] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        WsMessage message = beast_message(ec, ws.got_text(), buffer, read_ahead);
        const bool last =
            message.kind == WsMessageKind::Closed || message.kind == WsMessageKind::Failed;
        auto sent = co_await messages_tx.send(std::move(message));
        if (!sent || last) co_return;
    }
}

template <class Next>
asio::awaitable<void> read_messages(std::shared_ptr<WsShared<Next>> shared,
                                    Sender<WsMessage> messages_tx) {
    co_await read_ws_stream(shared->ws, shared->read_ahead, messages_tx);
    shared->reader_done = true;
}

// When the client library finds a protocol error (a frame too large, a masked frame) it
// sends a Close and then waits for the peer to end the connection, inside the pending
// read and without a time limit. A peer that stays silent would leave the connection
// looking alive for good, so after WS_CLOSE_WAIT the receive side is shut: the read then
// ends with the error that started the close.
template <class Next>
asio::awaitable<void> watch_close(std::shared_ptr<WsShared<Next>> shared) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::optional<std::chrono::steady_clock::time_point> closing_since;
    while (!shared->reader_done) {
        timer.expires_after(WS_CLOSE_POLL);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (shared->reader_done || shared->ws.is_open()) continue;
        const auto now = std::chrono::steady_clock::now();
        if (!closing_since) {
            closing_since = now;
        } else if (now - *closing_since >= WS_CLOSE_WAIT) {
            boost::system::error_code ignored;
            shared->socket().shutdown(tcp::socket::shutdown_receive, ignored);
            closing_since = now + std::chrono::hours(24);  // once is enough
        }
    }
}

template <class Next>
class BeastConnection final : public WsConnection {
  public:
    BeastConnection(std::shared_ptr<WsShared<Next>> shared, Receiver<WsMessage> messages)
        : shared_(std::move(shared)) {
        messages_ = std::move(messages);
    }
    // The reader still holds the stream; closing the socket ends its read.
    ~BeastConnection() override { shared_->close_socket(); }

    asio::awaitable<Result<void>> send_text(std::string text) override {
        auto shared = shared_;
        shared->ws.text(true);
        auto [ec, size] = co_await shared->ws.async_write(asio::buffer(text),
                                                          asio::as_tuple(asio::use_awaitable));
        if (ec) co_return fail(ec.message());
        co_return Result<void>{};
    }

    // Beast's own close waits for the peer's Close while our reader holds the read side,
    // with no end if the peer never answers. The frame is written below Beast instead;
    // the connection is released right after, so Beast's state no longer matters.
    asio::awaitable<void> send_close() override {
        auto shared = shared_;
        auto frame = close_frame();
        co_await asio::async_write(shared->ws.next_layer(), asio::buffer(frame),
                                   asio::as_tuple(asio::use_awaitable));
    }

  private:
    std::shared_ptr<WsShared<Next>> shared_;
};

// Whether the response has a field `name` that lists anything: a list of nothing but
// blanks and commas names nothing.
inline bool names_any(const websocket::response_type& response, beast::http::field name) {
    const auto [first, last] = response.equal_range(name);
    for (auto it = first; it != last; ++it) {
        const auto value = it->value();
        for (char c : value)
            if (c != ' ' && c != '\t' && c != ',') return true;
    }
    return false;
}

// The client offers no extension and no subprotocol, yet Beast takes a 101 that names one
// all the same. Such a server means to frame or word its messages in a way the client does
// not read, so the attempt fails, as RFC 6455 asks. The peer's values are not repeated.
inline std::optional<std::string> refused_choice(const websocket::response_type& response) {
    if (names_any(response, beast::http::field::sec_websocket_extensions))
        return "WebSocket handshake: server accepted an extension that was not offered";
    if (names_any(response, beast::http::field::sec_websocket_protocol))
        return "WebSocket handshake: server chose a subprotocol that was not offered";
    return std::nullopt;
}

// Handshake done: start the reader on this strand and hand out the connection.
template <class Next>
asio::awaitable<Result<WsConnectionPtr>> finish_connect(
    std::shared_ptr<WsShared<Next>> shared, WsTarget target,
    std::shared_ptr<WsConnectCanceller> canceller) {
    if (canceller->cancelled()) co_return fail("Connection attempt abandoned");
    websocket::response_type response;
    auto [ec] = co_await shared->ws.async_handshake(response, target.host_header, target.target,
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(fmt::format("WebSocket handshake failed: {}", ec.message()));
    if (auto refused = refused_choice(response)) co_return fail(std::move(*refused));
    shared->ws.next_layer().start_frames();
    if (canceller->cancelled()) co_return fail("Connection attempt abandoned");
    shared->ws.binary(true);
    auto [messages_tx, messages_rx] = make_channel<WsMessage>(WS_READ_AHEAD);
    auto executor = co_await asio::this_coro::executor;
    spawn_on(executor, read_messages(shared, std::move(messages_tx)));
    spawn_on(executor, watch_close(shared));
    co_return WsConnectionPtr(
        std::make_unique<BeastConnection<Next>>(std::move(shared), std::move(messages_rx)));
}

}  // namespace tarnwick::ws_detail
