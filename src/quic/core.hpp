#pragma once

// Internal state behind the handles of quic/quic.hpp. Everything in a ConnectionCore and
// an EndpointCore is guarded by the endpoint's mutex; every ngtcp2 call is made under it.
// Only the endpoint's driver (on the endpoint's executor) touches the socket and timer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "core/wake.hpp"
#include "quic/quic.hpp"

namespace tarnwick::quic::detail {

using Clock = std::chrono::steady_clock;

inline ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
}
inline Clock::time_point from_ts(ngtcp2_tstamp ts) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(static_cast<std::int64_t>(ts))));
}

using WakePtr = std::shared_ptr<WakeToken>;
inline WakePtr make_wake() {
    return std::make_shared<WakeToken>();
}

// Waiters that all go on when one event comes (each its own token): a single-slot token
// wakes only one of several waiters, and the others would stay parked although they
// could proceed. Guarded by the endpoint's mutex like the rest of the state.
class WakeList {
  public:
    // A token for one waiter, woken by the next notify_all().
    WakePtr join() {
        // Tokens only the list still holds belong to waiters that went away.
        std::erase_if(waiters_, [](const WakePtr& w) { return w.use_count() == 1; });
        waiters_.push_back(make_wake());
        return waiters_.back();
    }
    void notify_all() {
        for (auto& w : waiters_) w->notify();
        waiters_.clear();
    }

  private:
    std::vector<WakePtr> waiters_;
};

struct NgConnDeleter {
    void operator()(ngtcp2_conn* c) const { ngtcp2_conn_del(c); }
};
struct TlsSessionDeleter {
    void operator()(gnutls_session_int* s) const { gnutls_deinit(s); }
};
struct CredentialsDeleter {
    void operator()(gnutls_certificate_credentials_st* c) const {
        gnutls_certificate_free_credentials(c);
    }
};
using NgConnPtr = std::unique_ptr<ngtcp2_conn, NgConnDeleter>;
using TlsSessionPtr = std::unique_ptr<gnutls_session_int, TlsSessionDeleter>;
using CredentialsPtr = std::unique_ptr<gnutls_certificate_credentials_st, CredentialsDeleter>;

struct StreamState {
    StreamId id = -1;
    bool has_send = false;   // this side sends on it
    bool has_recv = false;   // this side receives on it
    bool ng_closed = false;  // ngtcp2 has closed the stream
    bool remote = false;     // opened by the peer
    bool credit_returned = false;

    // Receive side: bytes delivered in order, not yet read.
    std::vector<std::uint8_t> rbuf;
    std::size_t rpos = 0;
    bool fin_received = false;
    bool reset_received = false;
    std::uint64_t reset_code = 0;
    bool recv_released = false;
    WakePtr read_wake = make_wake();
    bool read_wake_due = false;  // bytes arrived in this receive batch

    // Send side: chunks stay untouched until acknowledged, as ngtcp2 keeps pointers.
    std::deque<Bytes> chunks;
    std::uint64_t chunks_base = 0;  // stream offset of chunks.front()[0]
    std::uint64_t write_end = 0;    // bytes queued so far
    std::uint64_t sent = 0;         // bytes handed to ngtcp2
    bool fin_requested = false;
    bool fin_sent = false;
    bool send_failed = false;  // reset by us, or by ngtcp2 on the peer's STOP_SENDING
    bool send_released = false;
    WakePtr write_wake = make_wake();

    [[nodiscard]] std::size_t buffered() const { return rbuf.size() - rpos; }
    [[nodiscard]] std::uint64_t unacked() const { return write_end - chunks_base; }
    [[nodiscard]] bool wants_send() const {
        return has_send && !send_failed && !ng_closed &&
               (sent < write_end || (fin_requested && !fin_sent));
    }
    [[nodiscard]] bool removable() const {
        // A peer's uni stream is done once released: ngtcp2 0.12 keeps it open.
        if (remote && !has_send) return recv_released;
        return ng_closed && (!has_recv || recv_released) && (!has_send || send_released);
    }
};

// Received datagrams waiting for the application, stored back to back from a head index
// on. When full, the oldest make room: a consumer that fell behind wants the latest news,
// and it sees the hole at the next datagram it takes, where a dropped newest would leave
// no trace after it. Dropping one is a step of the head. The storage holds a slack past
// the bounds, and only once that is used up do the queued datagrams move to the front:
// a flood into a full queue moves the queue once per slack's worth, never per datagram.
class DatagramQueue {
  public:
    [[nodiscard]] std::size_t size() const { return items_.size() - head_; }
    [[nodiscard]] bool empty() const { return size() == 0; }
    [[nodiscard]] std::size_t bytes() const { return items_.bytes() - head_bytes_; }

    // Queues a copy of `d` within `max_bytes` and `max_count`, dropping the oldest as
    // needed; a datagram that cannot fit even alone is dropped itself. Returns how many
    // datagrams went.
    std::size_t push(std::span<const std::uint8_t> d, std::size_t max_bytes,
                     std::size_t max_count) {
        if (d.size() > max_bytes || max_count == 0) return 1;
        std::size_t dropped = 0;
        while (size() >= max_count || bytes() + d.size() > max_bytes) {
            drop_oldest();
            ++dropped;
        }
        if (items_.empty()) {
            // Room for a full queue and its slack at once: no reallocation under the
            // endpoint's lock. Storage swapped in by take_all usually has it already.
            items_.reserve(with_slack(max_bytes), with_slack(max_count));
        } else if (items_.bytes() + d.size() > with_slack(max_bytes) ||
                   items_.size() >= with_slack(max_count)) {
            compact();
        }
        items_.push_back(d);
        return dropped;
    }
    Bytes pop_front() {
        const auto first = items_[head_];
        Bytes d(first.begin(), first.end());
        ++head_;
        head_bytes_ += d.size();
        if (head_ == items_.size()) compact();
        return d;
    }
    // Empties `out`, then moves every queued datagram into it; `out`'s storage comes back
    // as the queue's.
    void take_all(DatagramBatch& out) {
        compact();
        out.clear();
        out.swap(items_);
    }

  private:
    // The storage holds half as much again as the bounds (bytes and count alike), so
    // each move of the queue frees room for at least half a queue's worth of arrivals.
    static constexpr std::size_t with_slack(std::size_t bound) { return bound + bound / 2; }

    void drop_oldest() {
        head_bytes_ += items_[head_].size();
        ++head_;
    }
    // Moves the queued datagrams to the front of the storage (no allocation).
    void compact() {
        items_.drop_front(head_);
        head_ = 0;
        head_bytes_ = 0;
    }

    DatagramBatch items_;
    std::size_t head_ = 0;  // datagrams of `items_` already taken or dropped
    std::size_t head_bytes_ = 0;
};

struct EndpointCore;

struct ConnectionCore {
    EndpointCore* ep = nullptr;
    bool server = false;
    NgConnPtr conn;
    TlsSessionPtr tls;
    ngtcp2_crypto_conn_ref conn_ref{};
    ngtcp2_path_storage ps{};
    UdpEndpoint remote;
    std::string server_name;
    std::string alpn;
    std::vector<std::string> cids;  // keys registered in the endpoint's routing map
    bool ever_referenced = false;

    bool handshake_done = false;
    ngtcp2_tstamp started_at = 0;  // when the connection was made (its settings' initial_ts)
    bool pacing = false;           // its packets are paced (write_pass.cpp)
    bool closed = false;
    std::optional<CloseReason> reason;
    std::string verification;
    bool stateless_reset = false;
    Clock::time_point linger_until{};
    Bytes close_packet;  // resent to packets arriving while closing
    bool close_requested = false;
    std::uint64_t close_code = 0;
    std::string close_text;

    DatagramQueue dgrams;
    std::uint64_t dgrams_received = 0;
    std::uint64_t dgrams_dropped = 0;
    std::deque<Bytes> out_dgrams;
    std::size_t out_dgram_bytes = 0;
    std::uint64_t out_dgrams_dropped = 0;
    std::uint64_t next_dgram_id = 1;  // ngtcp2 reports acks and losses by this id
    std::uint64_t out_dgrams_acked = 0;
    std::uint64_t out_dgrams_lost = 0;

    // Buffers of acknowledged send chunks, kept for the next writes: a bulk sender would
    // otherwise allocate and free a chunk per write, and the allocator hands the pages
    // back and faults them in again.
    std::vector<Bytes> spare_chunks;
    std::size_t spare_bytes = 0;  // their capacity
    static constexpr std::size_t SPARE_CHUNK_BYTES = 1024 * 1024;
    void recycle_chunk(Bytes chunk);
    Bytes take_spare_chunk();  // empty when none is left
    // A chunk holding a copy of `data`, in a spare buffer where one is left.
    Bytes chunk_of(std::span<const std::uint8_t> data);

    std::map<StreamId, std::unique_ptr<StreamState>> streams;  // id order: older streams send first
    std::vector<StreamId> readers_due;  // streams whose reader wakes after this batch
    void wake_readers();
    std::deque<StreamId> incoming_uni;
    std::deque<StreamId> incoming_bidi;

    WakePtr handshake_wake = make_wake();
    WakePtr dgram_wake = make_wake();
    WakePtr dgram_send_wake = make_wake();
    WakePtr uni_wake = make_wake();
    WakePtr bidi_wake = make_wake();
    WakePtr event_wake = make_wake();
    WakeList open_waiters;  // waiting for stream credit: one credit may serve several
    WakePtr acked_wake = make_wake();
    WakePtr closed_wake = make_wake();

    ~ConnectionCore();  // the ngtcp2 connection goes before the TLS session it uses

    [[nodiscard]] const TransportSettings& transport() const;
    [[nodiscard]] StreamState* find(StreamId id) {
        auto it = streams.find(id);
        return it == streams.end() ? nullptr : it->second.get();
    }
    StreamState& add_stream(StreamId id, bool has_send, bool has_recv);
    void erase_if_done(StreamId id);
    // Lets the peer open one more stream in place of this one (once per stream).
    void return_stream_credit(StreamState& st);
    void notify_all();
    // Gives connection-level (and, while the stream lives, stream-level) credit back.
    void consumed(StreamState& st, std::size_t n);
    [[nodiscard]] Error closed_error() const;
};

// One per Connection family of handles (connection copies and stream halves). When the
// last goes, an open connection is closed with code 0.
struct ConnectionRef {
    ConnectionRef(std::shared_ptr<EndpointCore> ep, std::shared_ptr<ConnectionCore> core);
    ~ConnectionRef();
    ConnectionRef(const ConnectionRef&) = delete;
    ConnectionRef& operator=(const ConnectionRef&) = delete;
    std::shared_ptr<EndpointCore> ep;
    std::shared_ptr<ConnectionCore> core;
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
    EndpointCore(boost::asio::any_io_executor executor, bool server);
    ~EndpointCore();

    boost::asio::any_io_executor ex;
    boost::asio::ip::udp::socket sock;
    boost::asio::steady_timer timer;
    std::mutex mu;

    bool server;
    ClientConfig client_config;
    ServerConfig server_config;
    CredentialsPtr credentials;
    ngtcp2_callbacks callbacks{};
    UdpEndpoint local;

    // Looked up by a view of each packet's connection id, without building a key.
    std::map<std::string, std::shared_ptr<ConnectionCore>, std::less<>> by_cid;
    std::vector<std::shared_ptr<ConnectionCore>> conns;
    std::atomic<std::size_t> user_refs{0};
    bool stopped = false;
    bool accepting = true;
    std::deque<Connection> accept_queue;
    WakePtr accept_wake = make_wake();

    std::atomic<bool> kick_pending{false};
    // Packets written but not yet handed to the socket lie back to back in txq. A run of
    // packets of one size to one destination (the last may be shorter) forms one message:
    // one send that the kernel splits into datagrams (UDP GSO), or without GSO one packet
    // a message. One sendmmsg takes many messages; when the socket is full they wait here
    // for writability.
    struct TxMessage {
        std::size_t offset = 0;   // into txq
        std::size_t len = 0;      // bytes of all its packets
        std::size_t segment = 0;  // size of every packet but the last
        std::size_t packets = 0;
        UdpEndpoint dest;
        bool sealed = false;  // takes no further packets
    };
    static constexpr std::size_t TX_SLOT = 2048;  // room a packet is written into
    static constexpr std::size_t TX_BYTES = 256 * 1024;
    static constexpr std::size_t TX_MESSAGES = 64;
    // The kernel's limits of one GSO send: segments, and bytes of one UDP datagram.
    static constexpr std::size_t GSO_MAX_PACKETS = 64;
    static constexpr std::size_t GSO_MAX_BYTES = 65000;
    std::vector<std::uint8_t> txq = std::vector<std::uint8_t>(TX_BYTES);
    std::size_t tx_tail = 0;
    std::vector<TxMessage> tx_msgs;
    bool gso = false;              // on when configured, off for good once the kernel refuses it
    bool gro = false;              // the kernel coalesces received datagrams on this socket
    std::uint64_t tx_sends = 0;    // messages handed to the kernel
    std::uint64_t tx_packets = 0;  // packets in them
    std::uint64_t tx_bytes = 0;
    std::uint64_t tx_refused = 0;  // segmented sends refused by the kernel
    bool write_blocked = false;
    bool timer_armed = false;
    Clock::time_point timer_at{};
    // Datagrams read by one recvmmsg; a slot takes the largest UDP payload (or a GRO
    // receive of several).
    static constexpr std::size_t RX_SLOT = 65536;
    static constexpr std::size_t RX_BATCH = 16;
    std::vector<std::uint8_t> rxbuf = std::vector<std::uint8_t>(RX_SLOT * RX_BATCH);
    std::vector<std::uint8_t> txbuf = std::vector<std::uint8_t>(2048);

    [[nodiscard]] const TransportSettings& transport() const {
        return server ? server_config.transport : client_config.transport;
    }

    void start();
    // Socket options: unfragmented path MTU probes, and GSO and GRO as configured and
    // as the kernel allows (udp_io.cpp).
    void configure_socket();
    // Wakes the driver to write and re-arm; callable from any thread, coalesced.
    void kick();
    // As kick, but on the driver's own executor (a stream user running there, as the
    // tunnel bridge does) the write pass runs at once: a request goes out before the
    // caller's handler returns instead of after a hand-off. Not with the mutex held.
    void kick_now();
    [[nodiscard]] bool on_driver() const;
    void add_user() { user_refs.fetch_add(1); }
    void drop_user();

    // Driver steps; all run on `ex` with `mu` held.
    // Reads what the socket holds, in batches, and feeds every packet to its connection.
    void read_socket_locked();
    void flush_locked();
    void handle_packet_locked(const std::uint8_t* data, std::size_t len, const UdpEndpoint& from);
    // Ends a connection on what ngtcp2 said of a packet it was given.
    void close_on_read_error_locked(ConnectionCore& c, int rv);
    // A packet for no known connection id, to a client endpoint: possibly a stateless reset.
    void offer_stateless_reset_locked(const std::uint8_t* data, std::size_t len,
                                      const UdpEndpoint& from);
    // Writes a burst of the connection's packets into the send queue (write_pass.cpp).
    void write_conn_locked(ConnectionCore& c);
    // Ends a connection with the close that close() or its last handle asked for.
    void close_as_requested_locked(ConnectionCore& c);
    // Queues a copy of one packet (dropped when the queue is full and the socket blocked).
    void send_packet_locked(const std::uint8_t* data, std::size_t len, const UdpEndpoint& to);
    // Whether a packet fits the queue; tx_slot() is where it is written, and
    // commit_packet_locked queues it there.
    [[nodiscard]] bool tx_room() const {
        return tx_tail + TX_SLOT <= TX_BYTES && tx_msgs.size() < TX_MESSAGES;
    }
    [[nodiscard]] std::uint8_t* tx_slot() { return txq.data() + tx_tail; }
    // `alone`: the packet goes out in a send of its own (a path MTU probe, which may be
    // larger than the path carries and must not take other packets' segment size).
    void commit_packet_locked(std::size_t len, const UdpEndpoint& to, bool alone = false);
    // After the kernel refused GSO: the queued messages from `first` on, one packet each.
    void split_tx_locked(std::size_t first);
    // Hands every queued packet to the socket; stops and waits when the socket is full.
    void flush_tx_locked();
    void handle_expiry_locked();
    // Whether a connection's deadline has passed.
    [[nodiscard]] bool expired_locked() const;
    void arm_timer_locked();
    void cleanup_locked();
    // Ends a connection once: records the reason, sends CONNECTION_CLOSE when asked.
    void finish_locked(ConnectionCore& c, CloseReason reason,
                       const ngtcp2_connection_close_error* ccerr);
    // Ends a connection on an ngtcp2 error of this side, telling the peer.
    void close_on_library_error_locked(ConnectionCore& c, int library_error);
    void register_cid(ConnectionCore& c, const std::uint8_t* data, std::size_t len);
    void unregister_cid(ConnectionCore& c, const std::uint8_t* data, std::size_t len);
    std::shared_ptr<ConnectionCore> accept_initial_locked(const std::uint8_t* data, std::size_t len,
                                                          const UdpEndpoint& from);

  private:
    void on_readable(boost::system::error_code ec);
    void on_writable(boost::system::error_code ec);
    void on_timer(boost::system::error_code ec);
    void arm_read();
};

// The waits of the handles' operations (connection.cpp, stream.cpp). Each looks at the
// state under the endpoint's lock and either ends or names the token to wait on; taken
// under the lock, the token keeps a notification that comes before the wait begins.
// The operations return these coroutines as their own, so that a write or a wait costs
// no coroutine frame beyond the one it always had.
enum class Kick {
    None,
    Later,  // EndpointCore::kick
    Now,    // EndpointCore::kick_now
};

template <typename T>
struct Turn {
    std::optional<T> done{};  // the operation ends with this
    WakePtr wake{};           // else: wait on it before the next look (none: look again now)
    Kick kick = Kick::None;   // wakes the driver once the lock is let go
};

// Looks with `step` (ConnectionCore& -> Turn<T>) until it is done.
template <typename T, typename Step>
boost::asio::awaitable<T> wait_turns(std::shared_ptr<ConnectionRef> ref, Step step) {
    EndpointCore& ep = *ref->ep;
    for (;;) {
        std::unique_lock lock(ep.mu);
        Turn<T> turn = step(*ref->core);
        lock.unlock();
        if (turn.kick == Kick::Later) ep.kick();
        if (turn.kick == Kick::Now) ep.kick_now();
        if (turn.done) co_return std::move(*turn.done);
        if (turn.wake) co_await turn.wake->wait();
    }
}

// One wait on the token `token_of` (ConnectionCore& -> WakePtr) names; none when the
// event is there already. Callers re-check: the wake may be spurious. Without a
// connection it returns at once.
template <typename TokenOf>
boost::asio::awaitable<void> wait_once(std::shared_ptr<ConnectionRef> ref, TokenOf token_of) {
    if (!ref) co_return;
    WakePtr wake;
    {
        std::lock_guard lock(ref->ep->mu);
        wake = token_of(*ref->core);
    }
    if (wake) co_await wake->wait();
}

// An operation's result known before any wait (a handle without a connection).
template <typename T>
boost::asio::awaitable<T> at_once(T value) {
    co_return value;
}

// ngtcp2 callbacks and TLS session set-up (callbacks.cpp).
void fill_callbacks(ngtcp2_callbacks& cb, bool server);
Result<void> setup_client_tls(ConnectionCore& c, const ClientConfig& config,
                              gnutls_certificate_credentials_t cred);
Result<void> setup_server_tls(ConnectionCore& c, const ServerConfig& config,
                              gnutls_certificate_credentials_t cred);
void set_transport_params(ngtcp2_transport_params& params, const TransportSettings& t);
void set_settings(ngtcp2_settings& settings, const TransportSettings& t);
void random_bytes(std::uint8_t* dest, std::size_t len);
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);

// Socket address conversions.
void to_ngtcp2_addr(const UdpEndpoint& ep, ngtcp2_sockaddr_union& out, ngtcp2_socklen& len);

inline constexpr std::size_t CID_LEN = 18;

}  // namespace tarnwick::quic::detail
