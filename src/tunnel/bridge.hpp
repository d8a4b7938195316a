#pragma once

// The two-way byte bridge between an accepted TCP connection and its tunnel stream.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"
#include "quic/quic.hpp"

namespace tarnwick {

// Per TCP read. Large enough that a bulk transfer moves in few reads and writes (one
// stream write per TCP read, one TCP write per take of what the stream holds).
inline constexpr std::size_t TUNNEL_COPY_BUFFER_BYTES = 64 * 1024;

// The bytes one direction copied, or the error that stopped it.
using TunnelCopyResult = Result<std::uint64_t>;

// The halves of one TCP stream. Both refer to the same socket, which closes when the last
// half is gone; they must be used from the socket's own strand.
struct TcpReadHalf {
    std::shared_ptr<boost::asio::ip::tcp::socket> socket;
};
struct TcpWriteHalf {
    std::shared_ptr<boost::asio::ip::tcp::socket> socket;
};
std::pair<TcpReadHalf, TcpWriteHalf> split_tcp_stream(boost::asio::ip::tcp::socket socket);

// Ok(n) or Err(description), as the "Tunnel closed" line writes a direction's result.
std::string tunnel_copy_result_text(const TunnelCopyResult& result);

// Copies until the TCP peer ends its side, then finishes the send half (also after an
// error).
boost::asio::awaitable<TunnelCopyResult> tunnel_copy_tcp_to_quic(TcpReadHalf tcp,
                                                                 quic::SendStream send);
// Copies until the gateway ends the stream, then shuts down the TCP write half (also
// after an error).
boost::asio::awaitable<TunnelCopyResult> tunnel_copy_quic_to_tcp(quic::RecvStream recv,
                                                                 TcpWriteHalf tcp);

// Runs both directions on the calling strand until both have ended; neither stops the
// other. Results in the order tcp->quic, quic->tcp.
boost::asio::awaitable<std::pair<TunnelCopyResult, TunnelCopyResult>> tunnel_bridge_join(
    boost::asio::awaitable<TunnelCopyResult> tcp_to_quic,
    boost::asio::awaitable<TunnelCopyResult> quic_to_tcp);

// Runs the bridge to its end and logs both results at DEBUG. Never fails.
boost::asio::awaitable<void> bridge_tunnel_streams(std::string peer, TcpReadHalf tcp_read,
                                                   TcpWriteHalf tcp_write, quic::SendStream send,
                                                   quic::RecvStream recv);

}  // namespace tarnwick
