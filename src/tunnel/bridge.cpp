#include "tunnel/bridge.hpp"

#include <exception>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "tunnel/context.hpp"

namespace tarnwick {

namespace asio = boost::asio;
using asio::ip::tcp;

std::pair<TcpReadHalf, TcpWriteHalf> split_tcp_stream(tcp::socket socket) {
    auto shared = std::make_shared<tcp::socket>(std::move(socket));
    return {TcpReadHalf{shared}, TcpWriteHalf{shared}};
}

std::string tunnel_copy_result_text(const TunnelCopyResult& result) {
    if (result) return fmt::format("Ok({})", *result);
    return fmt::format("Err({})", result.error().message());
}

asio::awaitable<TunnelCopyResult> tunnel_copy_tcp_to_quic(TcpReadHalf tcp, quic::SendStream send) {
    TunnelCopyResult result;
    {
        // Each read fills a buffer of its own that the stream then keeps until the
        // gateway has acknowledged it, so the bytes are not copied again on the way;
        // buffers come back from the stream once acknowledged.
        std::uint64_t total = 0;
        for (;;) {
            quic::Bytes buffer = send.recycled_buffer();
            buffer.resize(TUNNEL_COPY_BUFFER_BYTES);
            auto [ec, n] = co_await tcp.socket->async_read_some(
                asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::eof) {
                result = total;
                break;
            }
            if (ec) {
                result = fail(ec.message());
                break;
            }
            buffer.resize(n);
            Result<void> written = co_await send.write_owned(std::move(buffer));
            if (!written) {
                result = std::unexpected(std::move(written.error()));
                break;
            }
            total += n;
        }
    }
    // The gateway sees the end of the stream whichever way the copy ended.
    (void)send.finish();
    co_return result;
}

asio::awaitable<TunnelCopyResult> tunnel_copy_quic_to_tcp(quic::RecvStream recv, TcpWriteHalf tcp) {
    TunnelCopyResult result;
    {
        // Takes whatever the stream holds in one go, by handing buffers back and forth
        // with it rather than copying; the stream's flow-control window bounds it.
        quic::Bytes buffer;
        std::uint64_t total = 0;
        for (;;) {
            std::optional<Result<std::size_t>> taken = recv.try_take(buffer);
            if (!taken) {
                co_await recv.wait_readable();
                continue;
            }
            Result<std::size_t> got = std::move(*taken);
            if (!got) {
                result = std::unexpected(std::move(got.error()));
                break;
            }
            if (*got == 0) {
                result = total;
                break;
            }
            auto [ec, n] =
                co_await asio::async_write(*tcp.socket, asio::buffer(buffer.data(), *got),
                                           asio::as_tuple(asio::use_awaitable));
            if (ec) {
                result = fail(ec.message());
                break;
            }
            total += n;
        }
    }
    // The API client sees the end of its stream whichever way the copy ended.
    boost::system::error_code ignored;
    tcp.socket->shutdown(tcp::socket::shutdown_send, ignored);
    co_return result;
}

namespace {

TunnelCopyResult joined_result(const std::exception_ptr& error, TunnelCopyResult result) {
    if (!error) return result;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return fail(e.what());
    } catch (...) {
        return fail("copy failed");
    }
}

}  // namespace

asio::awaitable<std::pair<TunnelCopyResult, TunnelCopyResult>> tunnel_bridge_join(
    asio::awaitable<TunnelCopyResult> tcp_to_quic, asio::awaitable<TunnelCopyResult> quic_to_tcp) {
    // Both run on this strand, interleaved at every suspension; waiting for all means a
    // direction that ends, even with an error, cancels nothing.
    auto executor = co_await asio::this_coro::executor;
    auto [order, error1, result1, error2, result2] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, std::move(tcp_to_quic), asio::deferred),
            asio::co_spawn(executor, std::move(quic_to_tcp), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    co_return std::pair<TunnelCopyResult, TunnelCopyResult>{
        joined_result(error1, std::move(result1)), joined_result(error2, std::move(result2))};
}

asio::awaitable<void> bridge_tunnel_streams(std::string peer, TcpReadHalf tcp_read,
                                            TcpWriteHalf tcp_write, quic::SendStream send,
                                            quic::RecvStream recv) {
    asio::awaitable<TunnelCopyResult> tcp_to_quic =
        tunnel_copy_tcp_to_quic(std::move(tcp_read), std::move(send));
    asio::awaitable<TunnelCopyResult> quic_to_tcp =
        tunnel_copy_quic_to_tcp(std::move(recv), std::move(tcp_write));
    std::pair<TunnelCopyResult, TunnelCopyResult> results =
        co_await tunnel_bridge_join(std::move(tcp_to_quic), std::move(quic_to_tcp));
    TW_DEBUG(log_target::kTunnelClient, "Tunnel closed: {} (tcp->quic: {}, quic->tcp: {})", peer,
             tunnel_copy_result_text(results.first), tunnel_copy_result_text(results.second));
}

}  // namespace tarnwick
