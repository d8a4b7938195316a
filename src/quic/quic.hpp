#pragma once

// A generic QUIC layer on ngtcp2 + GnuTLS + Asio, client and server roles. It knows
// nothing of relays or tunnels.
//
// Threading: every endpoint runs on one executor (by default a new strand of the
// runtime's workers). One driver on that executor reads the UDP socket, feeds ngtcp2,
// writes packets and re-arms the expiry timer; nothing else touches the socket. The
// handles below (Endpoint, Server, Connection, SendStream, RecvStream) may be used from
// any strand: they lock the connection's state, record what they want and wake the
// driver. ngtcp2 callbacks only record state.
//
// Ownership: handles are cheap shared references. A connection stays alive while any
// handle to it (a Connection copy or one of its stream halves) is held, and it keeps its
// endpoint alive. When the last handle goes, an open connection is closed with
// application code 0 and an empty reason. An endpoint stops (socket closed) once no
// handle of it or of its connections is left and its connections have finished closing.
//
// Waiting: each kind of wait (handshake, datagram, uni accept, bidi accept, connection
// event, and per stream: read, write) supports one waiter at a time. Opening a stream is
// the exception: any number may wait for stream credit, and all that can proceed do.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/error.hpp"

namespace tarnwick::quic {

using StreamId = std::int64_t;
using Bytes = std::vector<std::uint8_t>;
using UdpEndpoint = boost::asio::ip::udp::endpoint;

// Transport settings of either role. The defaults are what the system relies on: a 30 s
// idle timeout announced to the peer, no keep-alive, datagrams enabled.
struct TransportSettings {
    std::chrono::milliseconds idle_timeout{30'000};
    // Announced max_datagram_frame_size; 0 disables datagrams.
    std::size_t max_datagram_frame_size = 1200;
    std::uint64_t initial_max_data = 16 * 1024 * 1024;
    std::uint64_t initial_max_stream_data = 2 * 1024 * 1024;  // per stream, each kind
    std::uint64_t initial_max_streams_bidi = 100;
    std::uint64_t initial_max_streams_uni = 100;
    // Received datagrams waiting for the application, in payload bytes and in count (an
    // empty datagram costs no payload but still its place); past either the oldest are
    // dropped to make room, and counted, so the newest always get through.
    std::size_t datagram_queue_bytes = 1'250'000;
    std::size_t datagram_queue_count = 32'768;
    // Datagrams waiting to be sent, in payload bytes (and at most datagram_queue_count of
    // them); past it send_datagram drops.
    std::size_t datagram_send_queue_bytes = 1'250'000;
    // Empty datagrams are legal on the wire but nothing here sends them, so sending one is
    // refused unless this is set (test peers that play a hostile relay).
    bool allow_empty_datagrams = false;
    // Bytes queued on one send stream before write_all waits for acknowledgements.
    std::size_t stream_send_buffer = 1024 * 1024;
    // Largest UDP payload this side accepts (announced as max_udp_payload_size).
    std::uint64_t max_udp_payload_size = 65527;
    // Hands runs of packets to the kernel as one send to split (UDP GSO) and takes
    // coalesced receives apart (UDP GRO) where the kernel offers them; off, every packet
    // is a datagram of its own both ways. An endpoint follows its own configuration.
    bool udp_offload = true;
};

// Checks the server's certificate chain during the handshake. Called on the endpoint's
// executor, inside the TLS handshake; it must not block for long.
class CertificateVerifier {
  public:
    virtual ~CertificateVerifier() = default;
    // `chain` is the end-entity certificate first, then the intermediates the server sent,
    // each in DER. `server_name` is the name the connection was made for (a DNS name or
    // an IP address in text form). Success lets the handshake go on; an error fails it
    // and its message becomes the connection's certificate verification text.
    [[nodiscard]] virtual Result<void> verify_server_certificate(
        std::span<const std::span<const std::uint8_t>> chain,
        std::string_view server_name) const = 0;
};

struct ClientConfig {
    // ALPN protocol ids offered, in order; the server must select one of them.
    std::vector<std::string> alpn;
    // GnuTLS priority string; it must enable TLS 1.3 and QUIC's cipher suites.
    std::string tls_priority;
    // The server certificate check. Required: a client without one refuses to connect.
    std::shared_ptr<const CertificateVerifier> verifier;
    TransportSettings transport;
};

struct ServerConfig {
    std::vector<std::string> alpn;  // accepted ALPN ids; a client offering none fails
    std::string certificate_file;   // PEM chain, leaf first
    std::string private_key_file;   // PEM
    std::string tls_priority;       // empty: a TLS 1.3 default for QUIC servers
    TransportSettings transport;
};

// The GnuTLS priority string of a TLS 1.3-only QUIC server.
[[nodiscard]] std::string default_server_tls_priority();

// Why a connection ended, as recorded by the connection itself.
struct CloseReason {
    enum class Source {
        Local,             // close() on this side (or the last handle released)
        Peer,              // CONNECTION_CLOSE received
        IdleTimeout,       // no packet for the idle timeout
        HandshakeTimeout,  // the handshake did not finish in time
        Tls,               // the TLS handshake failed (certificate, ALPN, alert)
        StatelessReset,    // the peer reset the connection
        Transport,         // a protocol or library error on this side
        EndpointStopped,   // the endpoint's socket failed or was closed
    };
    Source source = Source::Local;
    bool application = false;    // application close (else transport close) for Local/Peer
    std::uint64_t code = 0;      // application or transport error code
    std::string reason;          // reason phrase sent or received
    int library_error = 0;       // ngtcp2 error code, 0 when none
    std::uint8_t tls_alert = 0;  // TLS alert, 0 when none
    std::string verification;    // certificate verification failure text, empty when none

    // One line describing the close, used as the text of the errors that follow it.
    [[nodiscard]] std::string describe() const;
};

// What an endpoint's socket sent so far: sends handed to the kernel and the packets in
// them (more packets than sends where runs of packets go out as one segmented send).
struct UdpSendStats {
    std::uint64_t sends = 0;
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;  // UDP payload bytes
    // Segmented sends the kernel refused; after one, the endpoint sends a packet a datagram.
    std::uint64_t refused = 0;
};

class Connection;
namespace detail {
struct ConnectionCore;
struct ConnectionRef;
struct EndpointCore;
Connection make_connection(std::shared_ptr<ConnectionRef> ref);
// The state behind a handle, for tests that look inside a connection.
const std::shared_ptr<ConnectionRef>& ref_of(const Connection& conn);
}  // namespace detail

// The sending half of a stream. Dropping it without finish() finishes the stream.
class SendStream {
  public:
    SendStream() = default;
    [[nodiscard]] StreamId id() const { return id_; }
    [[nodiscard]] explicit operator bool() const { return ref_ != nullptr; }

    // Queues every byte, waiting while the send buffer is full; bytes are sent as flow
    // control allows. Fails once the stream was reset or stopped, or the connection ended.
    boost::asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data);
    boost::asio::awaitable<Result<void>> write_all(std::string_view text);
    // As write_all, but the stream keeps `data` itself instead of a copy; it waits only
    // while the send buffer is already full. For writers that fill a fresh buffer per
    // write (a bridge), with recycled_buffer() as the next one.
    boost::asio::awaitable<Result<void>> write_owned(Bytes data);
    // A buffer of an acknowledged write, for the next write_owned (empty when none is
    // left); its size is what it last held.
    [[nodiscard]] Bytes recycled_buffer();
    // Ends the stream after the queued bytes (FIN). Returns without waiting for acks.
    Result<void> finish();
    // Abandons the stream with RESET_STREAM(code).
    void reset(std::uint64_t code);

  private:
    friend struct detail::ConnectionCore;
    friend class Connection;
    SendStream(std::shared_ptr<detail::ConnectionRef> ref, StreamId id);
    std::shared_ptr<detail::ConnectionRef> ref_;
    std::shared_ptr<void> release_;  // finishes the half when the last copy goes
    StreamId id_ = -1;
};

// The receiving half of a stream. Dropping it before the end asks the peer to stop
// sending (STOP_SENDING 0) and releases the stream's buffered bytes.
class RecvStream {
  public:
    RecvStream() = default;
    [[nodiscard]] StreamId id() const { return id_; }
    [[nodiscard]] explicit operator bool() const { return ref_ != nullptr; }

    // Reads what is there (at least one byte), waiting for data; 0 at the end of the
    // stream. Fails when the stream was reset or the connection ended.
    boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out);
    // Fills `out` completely; fails with "stream ended early" when the stream ends first.
    boost::asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> out);
    // Non-waiting read_some, for callers that wait on several sources themselves: none
    // when nothing is buffered and the stream is still open.
    [[nodiscard]] std::optional<Result<std::size_t>> try_read_some(std::span<std::uint8_t> out);
    // As try_read_some, but takes every buffered byte at once into `out` (replacing what
    // it held), without copying where it can; Ok(0) at the end of the stream. For
    // readers that pass bytes on whole (a bridge).
    [[nodiscard]] std::optional<Result<std::size_t>> try_take(Bytes& out);
    // Waits until a read would not wait (bytes, the end, a reset or the connection's end),
    // taking nothing. May return spuriously; callers re-check.
    boost::asio::awaitable<void> wait_readable();
    // Stops reading now: STOP_SENDING(code), buffered bytes discarded.
    void stop(std::uint64_t code);

  private:
    friend struct detail::ConnectionCore;
    friend class Connection;
    RecvStream(std::shared_ptr<detail::ConnectionRef> ref, StreamId id);
    std::shared_ptr<detail::ConnectionRef> ref_;
    std::shared_ptr<void> release_;  // stops the half when the last copy goes
    StreamId id_ = -1;
};

struct BidiStream {
    SendStream send;
    RecvStream recv;
};

// Received datagrams taken from a connection in one go: the payloads back to back in one
// buffer with their end offsets. Draining into the same batch again reuses its storage,
// so a steady flow of datagrams allocates nothing.
class DatagramBatch {
  public:
    [[nodiscard]] std::size_t size() const { return ends_.size(); }
    [[nodiscard]] bool empty() const { return ends_.empty(); }
    [[nodiscard]] std::size_t bytes() const { return data_.size(); }  // payload bytes
    [[nodiscard]] std::span<const std::uint8_t> operator[](std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return {data_.data() + begin, ends_[i] - begin};
    }
    void push_back(std::span<const std::uint8_t> payload) {
        data_.insert(data_.end(), payload.begin(), payload.end());
        ends_.push_back(static_cast<std::uint32_t>(data_.size()));
    }
    // Removes the first `n` datagrams.
    void drop_front(std::size_t n) {
        if (n >= ends_.size()) return clear();
        if (n == 0) return;
        const std::uint32_t cut = ends_[n - 1];
        data_.erase(data_.begin(), data_.begin() + cut);
        ends_.erase(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(n));
        for (auto& end : ends_) end -= cut;
    }
    void clear() {
        data_.clear();
        ends_.clear();
    }
    void reserve(std::size_t bytes, std::size_t count) {
        data_.reserve(bytes);
        ends_.reserve(count);
    }
    void swap(DatagramBatch& other) noexcept {
        data_.swap(other.data_);
        ends_.swap(other.ends_);
    }

  private:
    std::vector<std::uint8_t> data_;
    std::vector<std::uint32_t> ends_;  // a queue holds far less than 4 GB
};

// A QUIC connection, either role. Copies share one connection.
class Connection {
  public:
    Connection() = default;
    [[nodiscard]] explicit operator bool() const { return ref_ != nullptr; }

    // Waits for the handshake to complete; fails with the close reason's text when the
    // connection ends first (certificate refused, timeout, peer close...).
    boost::asio::awaitable<Result<void>> handshake();
    [[nodiscard]] bool handshake_complete() const;

    // Opens a bidirectional stream, waiting for stream credit from the peer.
    boost::asio::awaitable<Result<BidiStream>> open_bidi_stream();
    // Opens a unidirectional stream, waiting for stream credit from the peer.
    boost::asio::awaitable<Result<SendStream>> open_uni_stream();
    // The next stream the peer opened; fails once the connection has ended.
    boost::asio::awaitable<Result<RecvStream>> accept_uni_stream();
    boost::asio::awaitable<Result<BidiStream>> accept_bidi_stream();

    // The next received datagram; fails once the connection has ended and the queue is
    // empty.
    boost::asio::awaitable<Result<Bytes>> read_datagram();
    // Moves every queued datagram to the back of `out` after waiting for at least one;
    // returns how many. Fails as read_datagram.
    boost::asio::awaitable<Result<std::size_t>> read_datagrams(std::deque<Bytes>& out);
    // As above, but `out` is emptied first and takes the whole queue without copying.
    boost::asio::awaitable<Result<std::size_t>> read_datagrams(DatagramBatch& out);

    // Non-waiting forms, for callers that wait on wait_event() and check several sources
    // in their own order. None: nothing queued and the connection still open; an error:
    // nothing queued and the connection has ended.
    [[nodiscard]] std::optional<Result<Bytes>> try_read_datagram();
    [[nodiscard]] std::optional<Result<std::size_t>> try_read_datagrams(std::deque<Bytes>& out);
    [[nodiscard]] std::optional<Result<std::size_t>> try_read_datagrams(DatagramBatch& out);
    [[nodiscard]] std::optional<Result<RecvStream>> try_accept_uni_stream();
    // Waits until a datagram or a peer-opened stream is queued or the connection ends,
    // taking nothing. May return spuriously; callers re-check.
    boost::asio::awaitable<void> wait_event();
    // As wait_event, for datagrams (and the connection's end) only.
    boost::asio::awaitable<void> wait_datagram();

    // Sends one datagram (unreliable). Fails when the payload is empty, the peer takes no
    // datagrams, the payload does not fit its limit, or the connection has ended.
    Result<void> send_datagram(std::span<const std::uint8_t> payload);
    // As send_datagram, but waits while the outgoing datagram queue is full instead of
    // dropping, so a fast sender is paced by congestion control.
    boost::asio::awaitable<Result<void>> send_datagram_paced(Bytes payload);
    // Outgoing datagrams dropped because the send queue was full.
    [[nodiscard]] std::uint64_t datagrams_send_dropped() const;
    // Sent datagrams whose packets the peer acknowledged, and those declared lost.
    [[nodiscard]] std::uint64_t datagrams_acked() const;
    [[nodiscard]] std::uint64_t datagrams_lost() const;
    // Largest datagram payload the peer accepts now; 0 before the handshake or without
    // datagram support.
    [[nodiscard]] std::size_t max_datagram_size() const;

    // Closes with an application error code and reason (once; later calls do nothing).
    void close(std::uint64_t code, std::string_view reason);
    // Closes once every byte queued on this connection's streams has been acknowledged
    // (or the connection ended); use after finish() to end without losing data.
    boost::asio::awaitable<void> close_after_flush(std::uint64_t code, std::string reason);
    // Waits until the connection has ended (closed either way).
    boost::asio::awaitable<void> wait_closed();
    [[nodiscard]] std::optional<CloseReason> close_reason() const;
    [[nodiscard]] bool is_closed() const;

    [[nodiscard]] UdpEndpoint remote_address() const;
    // The executor the connection's packets are read and written on. Work that waits on
    // the connection's streams runs best there: a wake-up then crosses no thread.
    [[nodiscard]] boost::asio::any_io_executor executor() const;
    [[nodiscard]] std::string server_name() const;  // client role: the name connected to
    [[nodiscard]] std::string alpn() const;         // selected ALPN id, after the handshake
    // Datagrams dropped because the receive queue was full.
    [[nodiscard]] std::uint64_t datagrams_dropped() const;
    [[nodiscard]] std::uint64_t datagrams_received() const;

  private:
    friend Connection detail::make_connection(std::shared_ptr<detail::ConnectionRef> ref);
    friend const std::shared_ptr<detail::ConnectionRef>& detail::ref_of(const Connection& conn);
    explicit Connection(std::shared_ptr<detail::ConnectionRef> ref) : ref_(std::move(ref)) {}
    std::shared_ptr<detail::ConnectionRef> ref_;
};

// A client endpoint: one UDP socket with a client configuration.
class Endpoint {
  public:
    Endpoint() = default;
    // Binds a UDP socket to `local` (0.0.0.0:0 for an ephemeral IPv4 port) on `executor`
    // (default: a new strand of the current runtime's workers).
    static Result<Endpoint> open(ClientConfig config, UdpEndpoint local);
    static Result<Endpoint> open(ClientConfig config, UdpEndpoint local,
                                 boost::asio::any_io_executor executor);

    // Starts a connection to `remote` for `server_name` (sent as SNI only when it is not
    // an IP address). Fails at once when `remote` does not fit the socket's address
    // family or the connection cannot be created. Await handshake() next.
    Result<Connection> connect(UdpEndpoint remote, std::string server_name);

    [[nodiscard]] UdpEndpoint local_address() const;
    [[nodiscard]] UdpSendStats send_stats() const;
    // The UDP socket, for tests that set options the library does not.
    [[nodiscard]] int native_socket() const;
    [[nodiscard]] explicit operator bool() const { return core_ != nullptr; }

  private:
    std::shared_ptr<void> handle_;  // counts as a user of the endpoint
    std::shared_ptr<detail::EndpointCore> core_;
};

// A server endpoint: one UDP socket accepting connections.
class Server {
  public:
    Server() = default;
    static Result<Server> bind(ServerConfig config, UdpEndpoint local);
    static Result<Server> bind(ServerConfig config, UdpEndpoint local,
                               boost::asio::any_io_executor executor);

    // The next connection whose handshake has completed. Fails once the server is closed.
    boost::asio::awaitable<Result<Connection>> accept();
    // Stops accepting new connections; open connections go on while their handles live.
    void stop_accepting();
    // Closes every connection with the code and reason and stops the socket once they
    // have closed.
    void close_all(std::uint64_t code, std::string_view reason);

    [[nodiscard]] UdpEndpoint local_address() const;
    [[nodiscard]] UdpSendStats send_stats() const;
    [[nodiscard]] int native_socket() const;  // as Endpoint's
    [[nodiscard]] explicit operator bool() const { return core_ != nullptr; }

  private:
    std::shared_ptr<void> handle_;
    std::shared_ptr<detail::EndpointCore> core_;
};

}  // namespace tarnwick::quic
