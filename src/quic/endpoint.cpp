// The endpoint driver: the one place that reads and writes the UDP socket and runs the
// expiry timer. Every step runs on the endpoint's executor with its mutex held.

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/strand.hpp>

#include "core/runtime.hpp"
#include "quic/core.hpp"

namespace tarnwick::quic::detail {

namespace {

// Write passes repeated in one flush for deadlines already passed.
constexpr int EXPIRED_PASSES = 2;
// The shortest stateless reset: a first byte, four unpredictable bytes and the token.
constexpr std::size_t MIN_STATELESS_RESET = 5 + NGTCP2_STATELESS_RESET_TOKENLEN;
constexpr std::uint8_t LONG_HEADER_BIT = 0x80;

std::string cid_key(const std::uint8_t* data, std::size_t len) {
    return std::string(reinterpret_cast<const char*>(data), len);
}

// Endpoints whose users are all gone but whose connections still close or linger. The
// driver's handlers hold only weak references, so that a runtime torn down with work
// pending never destroys an endpoint after the runtime's services; this registry keeps
// such endpoints alive instead. Never destroyed, so it is not torn down after the runtime.
struct Lingering {
    std::mutex mu;
    std::vector<std::shared_ptr<EndpointCore>> cores;
};
Lingering& lingering() {
    static auto* registry = new Lingering;
    return *registry;
}

// Feeds a packet to one connection and ends it when ngtcp2 says so. Local to this file,
// so that the compiler inlines it on the receive path.
void read_packet(EndpointCore& ep, ConnectionCore& c, const std::uint8_t* data, std::size_t len,
                 const UdpEndpoint& from) {
    ngtcp2_sockaddr_union remote_addr;
    ngtcp2_socklen remote_len = 0;
    to_ngtcp2_addr(from, remote_addr, remote_len);
    ngtcp2_path path = c.ps.path;
    path.remote.addr = &remote_addr.sa;
    path.remote.addrlen = remote_len;
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(c.conn.get(), &path, &pi, data, len, now_ts());
    if (rv != 0) ep.close_on_read_error_locked(c, rv);
}

}  // namespace

EndpointCore::EndpointCore(boost::asio::any_io_executor executor, bool is_server)
    : ex(std::move(executor)), sock(ex), timer(ex), server(is_server) {}

EndpointCore::~EndpointCore() = default;

void EndpointCore::start() {
    std::lock_guard lock(mu);
    configure_socket();
    arm_read();
}

void EndpointCore::arm_read() {
    sock.async_wait(boost::asio::socket_base::wait_read,
                    [weak = weak_from_this()](boost::system::error_code ec) {
                        if (auto self = weak.lock()) self->on_readable(ec);
                    });
}

void EndpointCore::kick() {
    if (kick_pending.exchange(true)) return;
    boost::asio::post(ex, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->kick_pending.store(false);
        std::lock_guard lock(self->mu);
        self->flush_locked();
    });
}

bool EndpointCore::on_driver() const {
    namespace asio = boost::asio;
    if (const auto* s = ex.target<WorkerStrand>()) return s->running_in_this_thread();
    if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>())
        return s->running_in_this_thread();
    if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
        return s->running_in_this_thread();
    if (const auto* e = ex.target<asio::io_context::executor_type>())
        return e->running_in_this_thread();
    return false;
}

void EndpointCore::kick_now() {
    if (!on_driver()) return kick();
    std::lock_guard lock(mu);
    flush_locked();
}

void EndpointCore::drop_user() {
    if (user_refs.fetch_sub(1) == 1) {
        auto& reg = lingering();
        std::lock_guard lock(reg.mu);
        reg.cores.push_back(shared_from_this());
    }
    kick();
}

void EndpointCore::on_readable(boost::system::error_code ec) {
    std::lock_guard lock(mu);
    if (stopped) return;
    if (ec) {
        if (ec == boost::asio::error::operation_aborted) return;
        for (auto& c : conns) {
            if (!c->closed) {
                CloseReason r;
                r.source = CloseReason::Source::EndpointStopped;
                r.reason = ec.message();
                finish_locked(*c, std::move(r), nullptr);
            }
        }
        flush_locked();
        return;
    }
    read_socket_locked();
    flush_locked();
    if (!stopped) arm_read();
}

void EndpointCore::on_writable(boost::system::error_code ec) {
    std::lock_guard lock(mu);
    if (stopped || ec == boost::asio::error::operation_aborted) return;
    write_blocked = false;
    flush_tx_locked();
    flush_locked();
}

void EndpointCore::on_timer(boost::system::error_code ec) {
    std::lock_guard lock(mu);
    if (ec == boost::asio::error::operation_aborted || stopped) return;
    timer_armed = false;
    handle_expiry_locked();
    flush_locked();
}

void EndpointCore::register_cid(ConnectionCore& c, const std::uint8_t* data, std::size_t len) {
    auto key = cid_key(data, len);
    for (auto& held : conns) {
        if (held.get() == &c) {
            by_cid[key] = held;
            c.cids.push_back(std::move(key));
            return;
        }
    }
}

void EndpointCore::unregister_cid(ConnectionCore& c, const std::uint8_t* data, std::size_t len) {
    auto key = cid_key(data, len);
    auto it = by_cid.find(key);
    if (it != by_cid.end() && it->second.get() == &c) by_cid.erase(it);
    std::erase(c.cids, key);
}

void EndpointCore::handle_packet_locked(const std::uint8_t* data, std::size_t len,
                                        const UdpEndpoint& from) {
    ngtcp2_version_cid vc{};
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, CID_LEN);
    if (rv != 0) return;  // version negotiation is not offered; unknown versions are dropped
    auto it = by_cid.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
    // The connection stays in `conns` until cleanup, after this packet.
    ConnectionCore* c = nullptr;
    if (it != by_cid.end()) {
        c = it->second.get();
    } else if (!server) {
        // Only a client endpoint looks further: it holds the few connections it made,
        // while a server would pay a read for each of its connections on every stray
        // packet that anyone sends it.
        offer_stateless_reset_locked(data, len, from);
        return;
    } else {
        if (!accepting) return;
        c = accept_initial_locked(data, len, from).get();
        if (c == nullptr) return;
    }
    if (c->closed) {
        // Closing period: repeat our CONNECTION_CLOSE; draining: stay silent.
        if (!c->close_packet.empty() && Clock::now() < c->linger_until)
            send_packet_locked(c->close_packet.data(), c->close_packet.size(), c->remote);
        return;
    }
    read_packet(*this, *c, data, len, from);
}

void EndpointCore::offer_stateless_reset_locked(const std::uint8_t* data, std::size_t len,
                                                const UdpEndpoint& from) {
    // A peer that lost its state (a relay that restarted) answers with a stateless reset:
    // random bytes where our connection id stands, its token in the last 16 bytes. Only
    // a short-header packet can be one, and ngtcp2 checks the token. No reply goes out,
    // and each stray packet costs at most one read per connection of this client
    // endpoint (in practice its one connection).
    if (len < MIN_STATELESS_RESET || (data[0] & LONG_HEADER_BIT) != 0) return;
    for (std::size_t i = 0; i < conns.size(); ++i) {
        ConnectionCore& c = *conns[i];
        // ngtcp2 takes a reset only on the path in use, and only once it knows the token.
        if (c.closed || !c.handshake_done || c.remote != from) continue;
        read_packet(*this, c, data, len, from);
    }
}

void EndpointCore::close_on_read_error_locked(ConnectionCore& c, int rv) {
    CloseReason reason;
    reason.library_error = rv;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    switch (rv) {
        case NGTCP2_ERR_DRAINING: {
            if (c.stateless_reset) {
                reason.source = CloseReason::Source::StatelessReset;
            } else {
                ngtcp2_connection_close_error peer{};
                ngtcp2_conn_get_connection_close_error(c.conn.get(), &peer);
                reason.source = CloseReason::Source::Peer;
                reason.application =
                    peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
                reason.code = peer.error_code;
                if (peer.reason != nullptr)
                    reason.reason.assign(reinterpret_cast<const char*>(peer.reason),
                                         peer.reasonlen);
                reason.tls_alert =
                    !reason.application && peer.error_code >= 0x100 && peer.error_code <= 0x1ff
                        ? static_cast<std::uint8_t>(peer.error_code - 0x100)
                        : 0;
            }
            reason.library_error = 0;
            finish_locked(c, std::move(reason), nullptr);
            return;
        }
        case NGTCP2_ERR_DROP_CONN:
            reason.source = CloseReason::Source::Transport;
            finish_locked(c, std::move(reason), nullptr);
            return;
        case NGTCP2_ERR_CRYPTO:
            reason.source = CloseReason::Source::Tls;
            reason.tls_alert = ngtcp2_conn_get_tls_alert(c.conn.get());
            reason.verification = c.verification;
            ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, reason.tls_alert,
                                                                        nullptr, 0);
            finish_locked(c, std::move(reason), &ccerr);
            return;
        default:
            close_on_library_error_locked(c, rv);
            return;
    }
}

std::shared_ptr<ConnectionCore> EndpointCore::accept_initial_locked(const std::uint8_t* data,
                                                                    std::size_t len,
                                                                    const UdpEndpoint& from) {
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
    auto c = std::make_shared<ConnectionCore>();
    c->ep = this;
    c->server = true;
    c->remote = from;
    ngtcp2_sockaddr_union la, ra;
    ngtcp2_socklen llen = 0, rlen = 0;
    to_ngtcp2_addr(local, la, llen);
    to_ngtcp2_addr(from, ra, rlen);
    ngtcp2_path_storage_init(&c->ps, &la.sa, llen, &ra.sa, rlen, nullptr);

    ngtcp2_cid scid;
    scid.datalen = CID_LEN;
    random_bytes(scid.data, scid.datalen);
    ngtcp2_settings settings;
    set_settings(settings, server_config.transport);
    c->started_at = settings.initial_ts;
    ngtcp2_transport_params params;
    set_transport_params(params, server_config.transport);
    params.original_dcid = hd.dcid;
    params.stateless_reset_token_present = 1;
    random_bytes(params.stateless_reset_token, NGTCP2_STATELESS_RESET_TOKENLEN);

    ngtcp2_conn* raw = nullptr;
    if (ngtcp2_conn_server_new(&raw, &hd.scid, &scid, &c->ps.path, hd.version, &callbacks,
                               &settings, &params, nullptr, c.get()) != 0)
        return nullptr;
    c->conn.reset(raw);
    if (!setup_server_tls(*c, server_config, credentials.get())) return nullptr;
    conns.push_back(c);
    register_cid(*c, scid.data, scid.datalen);
    register_cid(*c, hd.dcid.data, hd.dcid.datalen);  // the client's Initial packets use it
    return c;
}

void EndpointCore::finish_locked(ConnectionCore& c, CloseReason reason,
                                 const ngtcp2_connection_close_error* ccerr) {
    if (c.closed) return;
    c.closed = true;
    const auto now = Clock::now();
    const auto pto = std::chrono::nanoseconds(ngtcp2_conn_get_pto(c.conn.get()));
    c.linger_until = now;
    if (ccerr != nullptr) {
        ngtcp2_pkt_info pi{};
        ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
            c.conn.get(), &c.ps.path, &pi, txbuf.data(), txbuf.size(), ccerr, now_ts());
        if (n > 0) {
            c.close_packet.assign(txbuf.data(), txbuf.data() + n);
            send_packet_locked(c.close_packet.data(), c.close_packet.size(), c.remote);
            c.linger_until = now + std::chrono::duration_cast<Clock::duration>(pto * 3);
        }
    } else if (reason.source == CloseReason::Source::Peer) {
        c.linger_until = now + std::chrono::duration_cast<Clock::duration>(pto * 3);
    }
    c.reason = std::move(reason);
    c.notify_all();
}

void EndpointCore::close_on_library_error_locked(ConnectionCore& c, int library_error) {
    CloseReason r;
    r.source = CloseReason::Source::Transport;
    r.library_error = library_error;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, library_error, nullptr, 0);
    finish_locked(c, std::move(r), &ccerr);
}

void EndpointCore::handle_expiry_locked() {
    const ngtcp2_tstamp ts = now_ts();
    for (auto& c : conns) {
        if (c->closed) continue;
        if (ngtcp2_conn_get_expiry(c->conn.get()) > ts) continue;
        int rv = ngtcp2_conn_handle_expiry(c->conn.get(), ts);
        if (rv == 0) continue;
        CloseReason r;
        r.library_error = rv;
        if (rv == NGTCP2_ERR_IDLE_CLOSE) {
            r.source = CloseReason::Source::IdleTimeout;
            finish_locked(*c, std::move(r), nullptr);
        } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
            r.source = CloseReason::Source::HandshakeTimeout;
            finish_locked(*c, std::move(r), nullptr);
        } else {
            close_on_library_error_locked(*c, rv);
        }
    }
}

void EndpointCore::cleanup_locked() {
    const auto now = Clock::now();
    // With no user left, a server's half-open connections have nobody to go to.
    if (user_refs.load() == 0) {
        for (auto& c : conns)
            if (!c->ever_referenced && !c->closed) c->close_requested = true;
    }
    std::erase_if(conns, [&](const std::shared_ptr<ConnectionCore>& c) {
        if (!c->closed || now < c->linger_until) return false;
        for (const auto& key : c->cids) {
            auto it = by_cid.find(key);
            if (it != by_cid.end() && it->second == c) by_cid.erase(it);
        }
        c->cids.clear();
        return true;
    });
    if (!stopped && user_refs.load() == 0 && conns.empty()) {
        stopped = true;
        boost::system::error_code ec;
        sock.close(ec);
        timer.cancel();
        accept_wake->notify();
        // Every caller runs in a driver handler holding its own reference, so this is
        // never the last one.
        auto& reg = lingering();
        std::lock_guard lock(reg.mu);
        std::erase_if(reg.cores, [this](const auto& p) { return p.get() == this; });
    }
}

void EndpointCore::arm_timer_locked() {
    if (stopped) return;
    ngtcp2_tstamp next = UINT64_MAX;
    Clock::time_point linger = Clock::time_point::max();
    for (auto& c : conns) {
        if (c->closed)
            linger = std::min(linger, c->linger_until);
        else
            next = std::min(next, ngtcp2_conn_get_expiry(c->conn.get()));
    }
    Clock::time_point at = linger;
    if (next != UINT64_MAX) at = std::min(at, from_ts(next));
    if (at == Clock::time_point::max()) return;
    if (timer_armed && timer_at <= at) return;  // an earlier wake is pending; it re-arms
    timer_armed = true;
    timer_at = at;
    timer.expires_at(at);
    timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (auto self = weak.lock()) self->on_timer(ec);
    });
}

void EndpointCore::flush_locked() {
    if (stopped) return;
    // A deadline that has passed by the end of the pass (the pacing time of the packets
    // just written, on a fast path) is handled here rather than by a timer that would
    // fire at once and wake a thread for it.
    for (int pass = 0;; ++pass) {
        for (std::size_t i = 0; i < conns.size(); ++i) write_conn_locked(*conns[i]);
        flush_tx_locked();
        if (pass == EXPIRED_PASSES || !expired_locked()) break;
        handle_expiry_locked();
    }
    cleanup_locked();
    arm_timer_locked();
}

bool EndpointCore::expired_locked() const {
    const ngtcp2_tstamp ts = now_ts();
    for (const auto& c : conns)
        if (!c->closed && ngtcp2_conn_get_expiry(c->conn.get()) <= ts) return true;
    return false;
}

}  // namespace tarnwick::quic::detail
