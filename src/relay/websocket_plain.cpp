// WebSocket over plain TCP.

#include "relay/websocket_beast.hpp"

namespace tarnwick::ws_detail {

// Connects without TLS: socket closing is registered with the canceller before the TCP open, so a
// cancel during resolve or connect ends the wait; the opened socket then goes on to
// finish_connect.
asio::awaitable<Result<WsConnectionPtr>> connect_plain(
    WsTarget target, std::shared_ptr<WsConnectCanceller> canceller) {
    // Passes nullptr where connect_tls passes its shared TLS context.
    auto shared =
        std::make_shared<WsShared<tcp::socket>>(nullptr, co_await asio::this_coro::executor);
    canceller->on_cancel([shared] { shared->close_socket(); });
    auto opened = co_await open_tcp(shared->socket(), target, canceller);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return co_await finish_connect(std::move(shared), std::move(target), std::move(canceller));
}

}  // namespace tarnwick::ws_detail
