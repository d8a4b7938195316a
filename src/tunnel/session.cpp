/*
 * Runs one tunnel session per accepted TCP connection: `tunnel_session_task` wraps
 * `handle_tunnel_session` and logs its failure. The session first gets the shared, authenticated
 * QUIC connection from the slot, then opens one stream per session with a service handshake. It
 * then moves the socket onto the connection's executor and awaits the bridge there. The slot's
 * mutex makes concurrent sessions wait for a single connect-and-auth exchange and then reuse its
 * result. After a successful auth, `connect_tunnel_quic` spawns a task that keeps the auth stream
 * open until the connection closes.
 */
#include "tunnel/session.hpp"

#include <unistd.h>

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "core/socket_address.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "relay/control_words.hpp"
#include "relay/quic_client.hpp"
#include "relay/quic_config.hpp"
#include "relay/quic_url.hpp"
#include "tunnel/bridge.hpp"

namespace tarnwick {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The gateway's reply line must contain this quoted word; `open_tunnel_stream` searches the raw
// line for it rather than parsing the JSON.
constexpr std::string_view kConnectedToken = "\"connected\"";

}  // namespace

std::string tunnel_service_line(std::string_view service) {
    // An ordered_json with one key keeps the output fixed, for example {"service":"ibkr"} and
    // "\n": 18 bytes of JSON and the line feed.
    nlohmann::ordered_json line;
    line["service"] = std::string(service);
    // Indent -1 gives the compact form with no spaces. The replace handler substitutes invalid
    // UTF-8 in `service` instead of letting dump throw.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

namespace {

// The same connection as a socket of `executor`; where the descriptor cannot be moved,
// the socket stays where it was (it is then used from the other executor all the same,
// never from two at once).
tcp::socket move_to_executor(tcp::socket socket, const asio::any_io_executor& executor) {
    // The local endpoint supplies the protocol (v4 or v6) needed to reassign the descriptor. If it
    // cannot be read, nothing has been released yet, so the original socket is returned intact.
    boost::system::error_code ec;
    const tcp::endpoint local = socket.local_endpoint(ec);
    if (ec) return socket;
    // After a successful release, the old socket no longer owns the descriptor; from here, only
    // `moved` or the close below may hold it.
    const tcp::socket::native_handle_type fd = socket.release(ec);
    if (ec) return socket;
    tcp::socket moved(executor);
    moved.assign(local.protocol(), fd, ec);
    // If assign fails, no socket owns the released descriptor any more, so it is closed here to
    // avoid leaking it.
    if (ec) ::close(fd);
    return moved;
}

}  // namespace

asio::awaitable<void> tunnel_session_task(tcp::socket stream, tcp::endpoint peer,
                                          std::string tunnel_url, std::string api_key,
                                          std::string service, TunnelSlotRef slot) {
    Result<void> ended = co_await handle_tunnel_session(std::move(stream), peer, std::move(slot),
                                                        std::move(tunnel_url), std::move(api_key),
                                                        std::move(service));
    // Only failures reach this line. These are errors before the bridge starts, such as connect,
    // auth or service handshake; the bridge's own results are logged at DEBUG inside it.
    if (!ended)
        TW_WARN(log_target::kTunnelClient, "Tunnel session from {} ended: {}",
                socket_address_text(peer), ended.error().message());
}

asio::awaitable<Result<void>> handle_tunnel_session(tcp::socket stream, tcp::endpoint peer,
                                                    TunnelSlotRef slot, std::string tunnel_url,
                                                    std::string api_key, std::string service) {
    // This may wait on the slot lock while another session connects. It then returns that
    // session's connection, or makes a new one if that one has closed.
    Result<quic::Connection> connection =
        co_await ensure_tunnel_connection(std::move(slot), tunnel_url, std::move(api_key));
    if (!connection) co_return std::unexpected(std::move(connection.error()));

    Result<quic::BidiStream> tunnel = co_await open_tunnel_stream(*connection, service);
    if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));

    const std::string peer_text = socket_address_text(peer);
    TW_DEBUG(log_target::kTunnelClient, "Tunnel established: {} -> {} (service: {})", peer_text,
             tunnel_url, service);

    // The bridge runs on the connection's own executor, where its packets are read and
    // written: a chunk then goes between the TCP socket and the QUIC stream without a
    // hand-off to another thread. The socket moves there with it.
    const asio::any_io_executor executor = connection->executor();
    // This happens only after the handshake succeeded, so a failed session leaves the socket
    // unmoved and simply drops it.
    tcp::socket moved = move_to_executor(std::move(stream), executor);
    auto [tcp_read, tcp_write] = split_tcp_stream(std::move(moved));
    // Awaiting the spawned bridge keeps this session alive until both directions have ended.
    co_await asio::co_spawn(
        executor,
        bridge_tunnel_streams(peer_text, std::move(tcp_read), std::move(tcp_write),
                              std::move(tunnel->send), std::move(tunnel->recv)),
        asio::use_awaitable);
    co_return Result<void>{};
}

asio::awaitable<Result<quic::Connection>> ensure_tunnel_connection(TunnelSlotRef slot,
                                                                   std::string tunnel_url,
                                                                   std::string api_key) {
    // The guard lives until the coroutine returns, covering the whole connect and auth exchange
    // below.
    AsyncMutex::Guard guard = co_await slot->lock.lock();
    if (slot->connection) {
        // A set close reason means the connection has ended; otherwise a copy of the live handle
        // is returned.
        if (!slot->connection->close_reason()) co_return *slot->connection;
        // The lost connection stays until a new one replaces it.
        TW_INFO(log_target::kTunnelClient, "Tunnel QUIC connection lost, reconnecting...");
    }
    Result<quic::Connection> fresh =
        co_await connect_tunnel_quic(std::move(tunnel_url), std::move(api_key));
    // On failure the slot keeps its old content (empty or the lost connection), so the next
    // session tries to connect again.
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    // Only a connection whose auth succeeded reaches the slot, since every earlier failure
    // returned above.
    slot->connection = *fresh;
    co_return std::move(*fresh);
}

asio::awaitable<Result<quic::Connection>> connect_tunnel_quic(std::string tunnel_url,
                                                              std::string api_key) {
    Result<QuicTarget> target = co_await parse_quic_url_async(tunnel_url);
    if (!target) co_return std::unexpected(std::move(target.error()));
    Result<quic::ClientConfig> config = build_quic_client_config(TUNNEL_ALPN);
    if (!config) co_return std::unexpected(std::move(config.error()));
    Result<quic::Endpoint> endpoint = open_quic_endpoint(std::move(*config));
    if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));

    const std::string address_text = socket_address_text(target->address);
    TW_INFO(log_target::kTunnelClient, "Tunnel connecting to {} ({})", tunnel_url, address_text);
    // connect only creates the connection; the QUIC handshake is awaited separately just below.
    Result<quic::Connection> connection = endpoint->connect(target->address, target->server_name);
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    Result<void> handshake = co_await connection->handshake();
    if (!handshake) co_return std::unexpected(std::move(handshake.error()));
    TW_INFO(log_target::kTunnelClient, "Tunnel QUIC connected to {}", address_text);

    Result<quic::BidiStream> auth = co_await connection->open_bidi_stream();
    if (!auth) co_return std::unexpected(std::move(auth.error()));
    // The auth exchange runs on its own bidirectional stream: one request line and one reply line.
    const std::string auth_line = quic_auth_line(std::optional<std::string>(std::move(api_key)));
    Result<void> sent = co_await auth->send.write_all(std::string_view(auth_line));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    Result<std::string> reply = co_await read_response_line(auth->recv);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // Success is decided by a substring search for the OK token; any other reply becomes the
    // error, with the gateway's text quoted.
    if (reply->find(kAuthOkToken) == std::string::npos)
        co_return fail(fmt::format("Tunnel auth failed: {}", *reply));
    TW_INFO(log_target::kTunnelClient, "Tunnel authenticated with {}", tunnel_url);

    // Without this task, the auth stream's halves would be dropped when this function returns.
    spawn(hold_tunnel_auth_stream(std::move(auth->send), std::move(auth->recv), *connection));
    co_return std::move(*connection);
}

asio::awaitable<Result<quic::BidiStream>> open_tunnel_stream(quic::Connection connection,
                                                             std::string service) {
    Result<quic::BidiStream> stream = co_await connection.open_bidi_stream();
    // The added context tells which of the two steps failed; the reply-read error below is passed
    // on as it is.
    if (!stream)
        co_return std::unexpected(
            std::move(stream.error()).context("Failed to open tunnel stream"));
    const std::string line = tunnel_service_line(service);
    Result<void> sent = co_await stream->send.write_all(std::string_view(line));
    if (!sent)
        co_return std::unexpected(
            std::move(sent.error()).context("Failed to send service request"));
    Result<std::string> reply = co_await read_response_line(stream->recv);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // A reply without "connected" fails the session; the stream is dropped along with it.
    if (reply->find(kConnectedToken) == std::string::npos)
        co_return fail(fmt::format("Tunnel handshake failed: {}", *reply));
    co_return std::move(*stream);
}

asio::awaitable<void> hold_tunnel_auth_stream(quic::SendStream send, quic::RecvStream recv,
                                              quic::Connection connection) {
    // Releasing the halves of a live connection would end the auth stream; once the
    // connection is gone they only pin its memory and its endpoint's socket.
    co_await connection.wait_closed();
    (void)send;
    (void)recv;
}

}  // namespace tarnwick
