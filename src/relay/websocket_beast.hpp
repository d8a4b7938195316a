#pragma once

// Internal to websocket_plain.cpp and websocket_tls.cpp. Beast is slow to compile, so it
// lives only in those two units; nothing else includes this header.

#include <array>
#include <cstddef>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>

#include "core/runtime.hpp"
#include "relay/websocket.hpp"
#include "relay/websocket_detail.hpp"

namespace tarnwick::ws_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The stream shared by the connection handle and its reader. `keep` holds what the
// transport borrows (the TLS context) and is destroyed after the stream.
template <class Next>
struct WsShared {
    template <class... Args>
    explicit WsShared(std::shared_ptr<void> keep_alive, Args&&... args)
        : keep(std::move(keep_alive)), ws(std::forward<Args>(args)...) {}

    std::shared_ptr<void> keep;
    websocket::stream<Next> ws;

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

template <class Next>
asio::awaitable<void> read_messages(std::shared_ptr<WsShared<Next>> shared,
                                    Sender<WsMessage> messages_tx) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, size] =
            co_await shared->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        WsMessage message;
        if (ec == websocket::error::closed) {
            message.kind = WsMessageKind::Closed;
        } else if (ec) {
            message.kind = WsMessageKind::Failed;
            message.payload = ec.message();
        } else {
            message.kind = shared->ws.got_text() ? WsMessageKind::Text : WsMessageKind::Binary;
            auto data = buffer.cdata();
            message.payload.assign(static_cast<const char*>(data.data()), data.size());
            buffer.consume(buffer.size());
        }
        const bool last =
            message.kind == WsMessageKind::Closed || message.kind == WsMessageKind::Failed;
        auto sent = co_await messages_tx.send(std::move(message));
        if (!sent || last) co_return;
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

// Handshake done: start the reader on this strand and hand out the connection.
template <class Next>
asio::awaitable<Result<WsConnectionPtr>> finish_connect(
    std::shared_ptr<WsShared<Next>> shared, WsTarget target,
    std::shared_ptr<WsConnectCanceller> canceller) {
    if (canceller->cancelled()) co_return fail("Connection attempt abandoned");
    auto [ec] = co_await shared->ws.async_handshake(target.host_header, target.target,
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(fmt::format("WebSocket handshake failed: {}", ec.message()));
    if (canceller->cancelled()) co_return fail("Connection attempt abandoned");
    shared->ws.binary(true);
    auto [messages_tx, messages_rx] = make_channel<WsMessage>(WS_READ_AHEAD);
    spawn_on(co_await asio::this_coro::executor, read_messages(shared, std::move(messages_tx)));
    co_return WsConnectionPtr(
        std::make_unique<BeastConnection<Next>>(std::move(shared), std::move(messages_rx)));
}

}  // namespace tarnwick::ws_detail
