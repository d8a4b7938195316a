// The handles' operations: each locks the endpoint's mutex, records what it wants in the
// connection's state (calling ngtcp2 where that only changes state), wakes the driver
// and, when it has to wait, waits on the connection's wake-up tokens.

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "quic/core.hpp"

namespace tarnwick::quic {

using detail::ConnectionCore;
using detail::ConnectionRef;
using detail::EndpointCore;
using detail::Kick;
using detail::StreamState;
using detail::Turn;
using detail::WakePtr;

namespace detail {

// The ngtcp2 connection is released before the TLS session it was given as its native handle.
ConnectionCore::~ConnectionCore() {
    conn.reset();
    tls.reset();
}

const TransportSettings& ConnectionCore::transport() const {
    return ep->transport();
}

// Assigning by id replaces any state already stored for that id. The returned reference stays
// valid while the entry remains, because the state lives behind a unique_ptr.
StreamState& ConnectionCore::add_stream(StreamId id, bool has_send, bool has_recv) {
    auto st = std::make_unique<StreamState>();
    st->id = id;
    st->has_send = has_send;
    st->has_recv = has_recv;
    auto& ref = *st;
    streams[id] = std::move(st);
    return ref;
}

void ConnectionCore::erase_if_done(StreamId id) {
    auto it = streams.find(id);
    if (it != streams.end() && it->second->removable()) streams.erase(it);
}

// Runs once per peer-opened stream and not after close. has_send tells the kinds apart, since
// stream_open_cb gives remote unidirectional streams no send side. The peer may then open one more
// stream of that kind.
void ConnectionCore::return_stream_credit(StreamState& st) {
    if (!st.remote || st.credit_returned || closed) return;
    st.credit_returned = true;
    if (st.has_send)
        ngtcp2_conn_extend_max_streams_bidi(conn.get(), 1);
    else
        ngtcp2_conn_extend_max_streams_uni(conn.get(), 1);
}

// Wakes every connection-level token, every stream's reader and writer, and all openers, so each
// waiter re-checks its condition.
void ConnectionCore::notify_all() {
    for (auto* w : {&handshake_wake, &dgram_wake, &dgram_send_wake, &uni_wake, &bidi_wake,
                    &event_wake, &acked_wake, &closed_wake})
        (*w)->notify();
    open_waiters.notify_all();
    for (auto& [id, st] : streams) {
        st->read_wake->notify();
        st->write_wake->notify();
    }
}

// Returns n bytes of consumed receive credit. The stream window is widened only while ngtcp2 still
// tracks the stream; the connection window is always widened.
void ConnectionCore::consumed(StreamState& st, std::size_t n) {
    if (n == 0 || closed) return;
    if (!st.ng_closed) ngtcp2_conn_extend_max_stream_offset(conn.get(), st.id, n);
    ngtcp2_conn_extend_max_offset(conn.get(), n);
}

Error ConnectionCore::closed_error() const {
    if (reason) return Error(reason->describe());
    return Error("connection closed");
}

Connection make_connection(std::shared_ptr<ConnectionRef> ref) {
    return Connection(std::move(ref));
}

const std::shared_ptr<ConnectionRef>& ref_of(const Connection& conn) {
    return conn.ref_;
}

// Each ref counts as one endpoint user until it is destroyed.
ConnectionRef::ConnectionRef(std::shared_ptr<EndpointCore> e, std::shared_ptr<ConnectionCore> c)
    : ep(std::move(e)), core(std::move(c)) {
    ep->add_user();
}

// Runs when the last holder of this shared ref goes. An open connection is then asked to close
// with code 0 and no text. The endpoint user is dropped only after the lock is released.
ConnectionRef::~ConnectionRef() {
    {
        std::lock_guard lock(ep->mu);
        if (!core->closed && !core->close_requested) {
            core->close_requested = true;
            core->close_code = 0;
            core->close_text.clear();
        }
    }
    ep->drop_user();
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// CloseReason

std::string CloseReason::describe() const {
    // Example: a Local application close with code 7 and reason "bye" reads "connection closed
    // locally: application error 7: bye". A peer transport close carrying a TLS alert is reported
    // as a refusal instead.
    switch (source) {
        case Source::Local:
            return fmt::format("connection closed locally: {} error {}{}{}",
                               application ? "application" : "transport", code,
                               reason.empty() ? "" : ": ", reason);
        case Source::Peer:
            if (!application && tls_alert != 0)
                return fmt::format("connection refused by peer: TLS alert {}", tls_alert);
            return fmt::format("connection closed by peer: {} error {}{}{}",
                               application ? "application" : "transport", code,
                               reason.empty() ? "" : ": ", reason);
        case Source::IdleTimeout:
            return "connection timed out (idle)";
        case Source::HandshakeTimeout:
            return "handshake timed out";
        case Source::Tls:
            if (!verification.empty()) return fmt::format("TLS handshake failed: {}", verification);
            return fmt::format("TLS handshake failed: alert {}", tls_alert);
        case Source::StatelessReset:
            return "connection reset by peer (stateless reset)";
        case Source::Transport:
            return fmt::format("QUIC connection error: {}", ngtcp2_strerror(library_error));
        case Source::EndpointStopped:
            return fmt::format("QUIC endpoint stopped{}{}", reason.empty() ? "" : ": ", reason);
    }
    return "connection closed";
}

// TLS 1.3 only, limited to the AES-GCM and ChaCha20-Poly1305 ciphers, with middlebox compatibility
// mode off.
std::string default_server_tls_priority() {
    return "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
           "+CHACHA20-POLY1305:%DISABLE_TLS13_COMPAT_MODE";
}

// ---------------------------------------------------------------------------------------
// Connection

boost::asio::awaitable<Result<void>> Connection::handshake() {
    // The step finishes when the handshake is done or the connection closed, and otherwise names
    // handshake_wake to wait on. Completion is checked first, so a connection that closed after a
    // finished handshake still reports success.
    if (!ref_) return detail::at_once<Result<void>>(fail("no connection"));
    return detail::wait_turns<Result<void>>(ref_, [](ConnectionCore& c) -> Turn<Result<void>> {
        if (c.handshake_done) return {.done = Result<void>{}};
        if (c.closed) return {.done = fail(c.closed_error())};
        return {.wake = c.handshake_wake};
    });
}

bool Connection::handshake_complete() const {
    if (!ref_) return false;
    std::lock_guard lock(ref_->ep->mu);
    return ref_->core->handshake_done;
}

namespace {

// Opens a local stream of either kind, waiting while the peer's stream limit is reached.
boost::asio::awaitable<Result<StreamId>> open_stream(std::shared_ptr<ConnectionRef> ref,
                                                     bool bidi) {
    // NGTCP2_ERR_STREAM_ID_BLOCKED means the peer's stream limit is reached. The opener joins
    // open_waiters, which extend_max_local_streams_cb and handshake completion wake. Any other
    // error fails at once. A local stream always has a send side and has a receive side only if
    // bidirectional.
    return detail::wait_turns<Result<StreamId>>(
        std::move(ref), [bidi](ConnectionCore& c) -> Turn<Result<StreamId>> {
            if (c.closed) return {.done = fail(c.closed_error())};
            StreamId id = -1;
            const int rv = bidi ? ngtcp2_conn_open_bidi_stream(c.conn.get(), &id, nullptr)
                                : ngtcp2_conn_open_uni_stream(c.conn.get(), &id, nullptr);
            if (rv == 0) {
                c.add_stream(id, true, bidi);
                return {.done = id};
            }
            if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
                return {.done = fail(fmt::format("cannot open stream: {}", ngtcp2_strerror(rv)))};
            return {.wake = c.open_waiters.join()};
        });
}

}  // namespace

boost::asio::awaitable<Result<BidiStream>> Connection::open_bidi_stream() {
    // The local copy keeps the shared ref alive across the suspension.
    auto ref = ref_;
    if (!ref) co_return fail("no connection");
    auto id = co_await open_stream(ref, true);
    if (!id) co_return fail(std::move(id.error()));
    co_return BidiStream{SendStream(ref, *id), RecvStream(ref, *id)};
}

boost::asio::awaitable<Result<SendStream>> Connection::open_uni_stream() {
    auto ref = ref_;
    if (!ref) co_return fail("no connection");
    auto id = co_await open_stream(ref, false);
    if (!id) co_return fail(std::move(id.error()));
    co_return SendStream(ref, *id);
}

// The queue is checked before the closed flag, so streams that arrived before a close are still
// handed out.
std::optional<Result<RecvStream>> Connection::try_accept_uni_stream() {
    if (!ref_) return Result<RecvStream>(fail("no connection"));
    std::lock_guard lock(ref_->ep->mu);
    ConnectionCore& c = *ref_->core;
    if (!c.incoming_uni.empty()) {
        StreamId id = c.incoming_uni.front();
        c.incoming_uni.pop_front();
        return Result<RecvStream>(RecvStream(ref_, id));
    }
    if (c.closed) return Result<RecvStream>(fail(c.closed_error()));
    return std::nullopt;
}

// Alternates a non-blocking attempt with a wait on uni_wake until a stream or an error is
// returned.
boost::asio::awaitable<Result<RecvStream>> Connection::accept_uni_stream() {
    auto ref = ref_;
    if (!ref) co_return fail("no connection");
    auto token_of = [](ConnectionCore& c) { return c.uni_wake; };
    for (;;) {
        if (auto r = try_accept_uni_stream()) co_return std::move(*r);
        co_await detail::wait_once(ref, token_of);
    }
}

boost::asio::awaitable<Result<BidiStream>> Connection::accept_bidi_stream() {
    if (!ref_) return detail::at_once<Result<BidiStream>>(fail("no connection"));
    return detail::wait_turns<Result<BidiStream>>(
        ref_, [ref = ref_](ConnectionCore& c) -> Turn<Result<BidiStream>> {
            if (!c.incoming_bidi.empty()) {
                StreamId id = c.incoming_bidi.front();
                c.incoming_bidi.pop_front();
                return {.done = BidiStream{SendStream(ref, id), RecvStream(ref, id)}};
            }
            if (c.closed) return {.done = fail(c.closed_error())};
            return {.wake = c.bidi_wake};
        });
}

std::optional<Result<Bytes>> Connection::try_read_datagram() {
    if (!ref_) return Result<Bytes>(fail("no connection"));
    std::lock_guard lock(ref_->ep->mu);
    ConnectionCore& c = *ref_->core;
    // As with streams, queued datagrams are delivered before a close is reported.
    if (!c.dgrams.empty()) return Result<Bytes>(c.dgrams.pop_front());
    if (c.closed) return Result<Bytes>(fail(c.closed_error()));
    return std::nullopt;
}

std::optional<Result<std::size_t>> Connection::try_read_datagrams(std::deque<Bytes>& out) {
    if (!ref_) return Result<std::size_t>(fail("no connection"));
    std::lock_guard lock(ref_->ep->mu);
    ConnectionCore& c = *ref_->core;
    if (!c.dgrams.empty()) {
        const std::size_t n = c.dgrams.size();
        while (!c.dgrams.empty()) out.push_back(c.dgrams.pop_front());
        return Result<std::size_t>(n);
    }
    if (c.closed) return Result<std::size_t>(fail(c.closed_error()));
    return std::nullopt;
}

// The batch overload clears out when nothing is queued, so a stale batch is never mistaken for new
// data.
std::optional<Result<std::size_t>> Connection::try_read_datagrams(DatagramBatch& out) {
    if (!ref_) return Result<std::size_t>(fail("no connection"));
    std::lock_guard lock(ref_->ep->mu);
    ConnectionCore& c = *ref_->core;
    if (!c.dgrams.empty()) {
        c.dgrams.take_all(out);
        return Result<std::size_t>(out.size());
    }
    out.clear();
    if (c.closed) return Result<std::size_t>(fail(c.closed_error()));
    return std::nullopt;
}

boost::asio::awaitable<Result<Bytes>> Connection::read_datagram() {
    for (;;) {
        if (auto r = try_read_datagram()) co_return std::move(*r);
        co_await wait_datagram();
    }
}

boost::asio::awaitable<Result<std::size_t>> Connection::read_datagrams(std::deque<Bytes>& out) {
    for (;;) {
        if (auto r = try_read_datagrams(out)) co_return std::move(*r);
        co_await wait_datagram();
    }
}

boost::asio::awaitable<Result<std::size_t>> Connection::read_datagrams(DatagramBatch& out) {
    for (;;) {
        if (auto r = try_read_datagrams(out)) co_return std::move(*r);
        co_await wait_datagram();
    }
}

// Returns at once when a datagram, an incoming unidirectional stream or a close is pending.
// Incoming bidirectional streams do not count.
boost::asio::awaitable<void> Connection::wait_event() {
    return detail::wait_once(ref_, [](ConnectionCore& c) -> WakePtr {
        if (!c.dgrams.empty() || !c.incoming_uni.empty() || c.closed) return nullptr;
        return c.event_wake;
    });
}

boost::asio::awaitable<void> Connection::wait_datagram() {
    return detail::wait_once(ref_, [](ConnectionCore& c) -> WakePtr {
        if (!c.dgrams.empty() || c.closed) return nullptr;
        return c.dgram_wake;
    });
}

namespace {

// Zero before the handshake, after close, or when the peer allows no DATAGRAM frames. Example: a
// peer limit of 1200 leaves 1195 bytes, capped to 1100. A limit of 5 or less leaves 0, and the
// peer is treated as refusing datagrams.
std::size_t max_datagram_locked(const ConnectionCore& c) {
    if (!c.handshake_done || c.closed) return 0;
    const auto* params = ngtcp2_conn_get_remote_transport_params(c.conn.get());
    if (params == nullptr || params->max_datagram_frame_size == 0) return 0;
    // A DATAGRAM frame spends a type byte and up to 4 length bytes; past about 1100 bytes
    // a datagram no longer fits the smallest QUIC packet and would stall.
    const std::uint64_t frame_room =
        params->max_datagram_frame_size > 5 ? params->max_datagram_frame_size - 5 : 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(frame_room, 1100));
}

// Checks run in order: closed, handshake, empty payload, peer support, then size. The first
// failing check gives the error.
Result<void> check_datagram_locked(const ConnectionCore& c, std::size_t size) {
    if (c.closed) return fail(c.closed_error());
    if (!c.handshake_done) return fail("handshake not complete");
    // ngtcp2 asserts on a zero-length payload vector: an allowed empty datagram goes out
    // with no vector at all.
    if (size == 0 && !c.transport().allow_empty_datagrams) return fail("datagram is empty");
    const std::size_t max = max_datagram_locked(c);
    if (max == 0) return fail("the peer does not accept datagrams");
    if (size > max) return fail(fmt::format("datagram too large: {} bytes (max {})", size, max));
    return {};
}

// The send queue is bounded in count too: tiny datagrams cost almost no payload bytes.
bool send_queue_has_room(const ConnectionCore& c, std::size_t size) {
    // Example: with a 3000-byte limit and 2500 bytes queued, a 600-byte datagram is refused. The
    // count check is strict, so the queue holds at most datagram_queue_count entries.
    const TransportSettings& t = c.transport();
    return c.out_dgram_bytes + size <= t.datagram_send_queue_bytes &&
           c.out_dgrams.size() < t.datagram_queue_count;
}

}  // namespace

// A full queue drops the datagram, counts it in out_dgrams_dropped and still returns success. The
// driver is kicked after the lock is released.
Result<void> Connection::send_datagram(std::span<const std::uint8_t> payload) {
    if (!ref_) return fail("no connection");
    {
        std::lock_guard lock(ref_->ep->mu);
        ConnectionCore& c = *ref_->core;
        if (auto ok = check_datagram_locked(c, payload.size()); !ok) return ok;
        if (!send_queue_has_room(c, payload.size())) {
            ++c.out_dgrams_dropped;
            return {};
        }
        c.out_dgrams.emplace_back(payload.begin(), payload.end());
        c.out_dgram_bytes += payload.size();
    }
    ref_->ep->kick();
    return {};
}

// Unlike send_datagram, a full queue makes the caller wait on dgram_send_wake. The payload is
// moved into the queue only once there is room, which is why the step is mutable.
boost::asio::awaitable<Result<void>> Connection::send_datagram_paced(Bytes payload) {
    if (!ref_) return detail::at_once<Result<void>>(fail("no connection"));
    auto step = [payload = std::move(payload)](ConnectionCore& c) mutable -> Turn<Result<void>> {
        if (auto ok = check_datagram_locked(c, payload.size()); !ok) return {.done = ok};
        if (!send_queue_has_room(c, payload.size()))
            return {.wake = c.dgram_send_wake, .kick = Kick::Later};
        c.out_dgram_bytes += payload.size();
        c.out_dgrams.push_back(std::move(payload));
        return {.done = Result<void>{}, .kick = Kick::Later};
    };
    return detail::wait_turns<Result<void>>(ref_, std::move(step));
}

std::size_t Connection::max_datagram_size() const {
    if (!ref_) return 0;
    std::lock_guard lock(ref_->ep->mu);
    return max_datagram_locked(*ref_->core);
}

std::uint64_t Connection::datagrams_send_dropped() const {
    if (!ref_) return 0;
    std::lock_guard lock(ref_->ep->mu);
    return ref_->core->out_dgrams_dropped;
}

std::uint64_t Connection::datagrams_acked() const {
    if (!ref_) return 0;
    std::lock_guard lock(ref_->ep->mu);
    return ref_->core->out_dgrams_acked;
}

std::uint64_t Connection::datagrams_lost() const {
    if (!ref_) return 0;
    std::lock_guard lock(ref_->ep->mu);
    return ref_->core->out_dgrams_lost;
}

// The first close request wins; later calls, and calls after the connection closed, change
// nothing.
void Connection::close(std::uint64_t code, std::string_view reason) {
    if (!ref_) return;
    {
        std::lock_guard lock(ref_->ep->mu);
        ConnectionCore& c = *ref_->core;
        if (c.closed || c.close_requested) return;
        c.close_requested = true;
        c.close_code = code;
        c.close_text.assign(reason);
    }
    ref_->ep->kick();
}

// Waits until every sending stream is fully acknowledged or has failed and no outgoing datagram is
// queued, re-checking on acked_wake. reason is captured by reference; it stays valid because it
// lives in the coroutine frame. A close that is already requested or finished ends the wait
// without changing it.
boost::asio::awaitable<void> Connection::close_after_flush(std::uint64_t code, std::string reason) {
    auto ref = ref_;
    if (!ref) co_return;
    auto step = [code, &reason](ConnectionCore& c) -> Turn<std::monostate> {
        if (c.closed || c.close_requested) return {.done = std::monostate{}};
        const bool flushed = std::all_of(c.streams.begin(), c.streams.end(), [](auto& kv) {
            const StreamState& st = *kv.second;
            return !st.has_send || st.send_failed || st.unacked() == 0;
        });
        if (!flushed || !c.out_dgrams.empty()) return {.wake = c.acked_wake, .kick = Kick::Later};
        c.close_requested = true;
        c.close_code = code;
        c.close_text = reason;
        return {.done = std::monostate{}, .kick = Kick::Later};
    };
    co_await detail::wait_turns<std::monostate>(std::move(ref), step);
}

// Returns only once the connection is actually closed, not when a close is merely requested.
boost::asio::awaitable<void> Connection::wait_closed() {
    auto ref = ref_;
    if (!ref) co_return;
    auto step = [](ConnectionCore& c) -> Turn<std::monostate> {
        if (c.closed) return {.done = std::monostate{}};
        return {.wake = c.closed_wake};
    };
    co_await detail::wait_turns<std::monostate>(std::move(ref), step);
}

std::optional<CloseReason> Connection::close_reason() const {
    if (!ref_) return std::nullopt;
    std::lock_guard lock(ref_->ep->mu);
    return ref_->core->reason;
}

bool Connection::is_closed() const {
    if (!ref_) return true;
    std::lock_guard lock(ref_->ep->mu);
    return ref_->core->closed;
}

UdpEndpoint Connection::remote_address() const {
    if (!ref_) return {};
    std::lock_guard lock(ref_->ep->mu);
    return ref_->core->remote;
}

boost::asio::any_io_executor Connection::executor() const {
    if (!ref_) return {};
    return ref_->ep->ex;
}

std::string Connection::server_name() const {
    if (!ref_) return {};
    std::lock_guard lock(ref_->ep->mu);
    return ref_->core->server_name;
}

std::string Connection::alpn() const {
    if (!ref_) return {};
    std::lock_guard lock(ref_->ep->mu);
    return ref_->core->alpn;
}

// Counts incoming datagrams evicted from a full receive queue; datagrams_send_dropped counts
// outgoing datagrams refused by a full send queue.
std::uint64_t Connection::datagrams_dropped() const {
    if (!ref_) return 0;
    std::lock_guard lock(ref_->ep->mu);
    return ref_->core->dgrams_dropped;
}

std::uint64_t Connection::datagrams_received() const {
    if (!ref_) return 0;
    std::lock_guard lock(ref_->ep->mu);
    return ref_->core->dgrams_received;
}

}  // namespace tarnwick::quic
