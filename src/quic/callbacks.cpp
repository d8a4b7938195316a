// ngtcp2 callbacks and the TLS sessions of both roles. Callbacks run inside ngtcp2 calls,
// which the endpoint makes with its mutex held: they only record state and wake waiters.

#include <cstring>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "quic/core.hpp"

namespace tarnwick::quic::detail {

namespace {

// Each callback's user_data points at its ConnectionCore; this cast depends on that pairing
// holding for every registered callback.
ConnectionCore& core_of(void* user_data) {
    return *static_cast<ConnectionCore*>(user_data);
}

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    random_bytes(dest, len);
}

// Writes a fresh random connection ID and stateless-reset token into ngtcp2's buffers, then
// registers the ID with the endpoint under this connection. remove_connection_id_cb undoes the
// registration.
int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                             void* user_data) {
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    auto& c = core_of(user_data);
    c.ep->register_cid(c, cid->data, cid->datalen);
    return 0;
}

int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    auto& c = core_of(user_data);
    c.ep->unregister_cid(c, cid->data, cid->datalen);
    return 0;
}

// Marks the handshake done, copies the negotiated ALPN if one was selected, and wakes the
// handshake waiter and any stream openers blocked before completion.
int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
    auto& c = core_of(user_data);
    c.handshake_done = true;
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(c.tls.get(), &proto) == 0)
        c.alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
    c.handshake_wake->notify();
    c.open_waiters.notify_all();
    // A server connection is offered to the application only while the endpoint accepts. The loop
    // finds the shared_ptr in ep.conns that owns this core, so the queued Connection shares
    // ownership instead of wrapping a raw pointer.
    if (c.server) {
        EndpointCore& ep = *c.ep;
        if (ep.accepting) {
            for (auto& held : ep.conns) {
                if (held.get() == &c) {
                    c.ever_referenced = true;
                    ep.accept_queue.push_back(make_connection(
                        std::make_shared<ConnectionRef>(ep.shared_from_this(), held)));
                    ep.accept_wake->notify();
                    break;
                }
            }
        } else {
            c.close_requested = true;  // nobody will ever take it
        }
    }
    return 0;
}

// Data for an unknown stream, or one whose receive side was released, is dropped. Both the stream
// window and the connection window are still widened by datalen, so bytes nobody will read never
// use up the peer's credit.
int recv_stream_data_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                        std::uint64_t, const std::uint8_t* data, std::size_t datalen,
                        void* user_data, void*) {
    auto& c = core_of(user_data);
    StreamState* st = c.find(stream_id);
    if (st == nullptr || st->recv_released) {
        // Nobody reads it: hand the credit straight back.
        ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
        ngtcp2_conn_extend_max_offset(conn, datalen);
        return 0;
    }
    // Bytes pile up in rbuf until a reader takes them; flow credit for them is returned later
    // through consumed().
    if (datalen > 0) st->rbuf.insert(st->rbuf.end(), data, data + datalen);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->fin_received = true;
    // The reader is woken once after the whole receive batch, not once a packet.
    if (!st->read_wake_due) {
        st->read_wake_due = true;
        c.readers_due.push_back(stream_id);
    }
    return 0;
}

// A send chunk is recycled only when the acknowledged range covers all of it. Example: chunks_base
// 0 and chunks of 100 and 50 bytes, ack offset 0 length 120, so acked_end is 120. The first chunk
// ends at 100, which is <= 120, so it is freed and the base becomes 100. The second ends at 150
// and stays.
int acked_stream_data_offset_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                std::uint64_t datalen, void* user_data, void*) {
    auto& c = core_of(user_data);
    StreamState* st = c.find(stream_id);
    if (st == nullptr) return 0;
    const std::uint64_t acked_end = offset + datalen;
    const std::uint64_t base = st->chunks_base;
    while (!st->chunks.empty() && st->chunks_base + st->chunks.front().size() <= acked_end) {
        st->chunks_base += st->chunks.front().size();
        c.recycle_chunk(std::move(st->chunks.front()));
        st->chunks.pop_front();
    }
    // Waiters count whole chunks, so an acknowledgement inside a chunk changes nothing.
    if (st->chunks_base == base) return 0;
    st->write_wake->notify();
    c.acked_wake->notify();
    return 0;
}

// Locally opened streams are added by open_stream, so only peer-opened ones are created here. They
// always get a receive side, get a send side only when bidirectional, and are marked remote so
// their credit is returned later.
int stream_open_cb(ngtcp2_conn* conn, std::int64_t stream_id, void* user_data) {
    auto& c = core_of(user_data);
    if (ngtcp2_conn_is_local_stream(conn, stream_id)) return 0;
    const bool bidi = ngtcp2_is_bidi_stream(stream_id) != 0;
    c.add_stream(stream_id, bidi, true).remote = true;
    (bidi ? c.incoming_bidi : c.incoming_uni).push_back(stream_id);
    (bidi ? c.bidi_wake : c.uni_wake)->notify();
    c.event_wake->notify();
    return 0;
}

// Returns the peer's stream credit, and flags send_failed when written bytes or a requested FIN
// never left. It wakes readers, writers and flush waiters so they see the end, then erases the
// state if nothing else needs it.
int stream_close_cb(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t,
                    void* user_data, void*) {
    auto& c = core_of(user_data);
    StreamState* st = c.find(stream_id);
    if (st == nullptr) return 0;  // released already; its credit went back then
    st->ng_closed = true;
    c.return_stream_credit(*st);
    if (st->has_send && (st->sent < st->write_end || (st->fin_requested && !st->fin_sent)))
        st->send_failed = true;
    st->read_wake->notify();
    st->write_wake->notify();
    c.acked_wake->notify();
    c.erase_if_done(stream_id);
    return 0;
}

// Keeps the peer's reset and its code for the reader, which is woken to report them. Unknown
// streams are ignored.
int stream_reset_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t code,
                    void* user_data, void*) {
    auto& c = core_of(user_data);
    if (StreamState* st = c.find(stream_id)) {
        st->reset_received = true;
        st->reset_code = code;
        st->read_wake->notify();
    }
    return 0;
}

// Registered for both bidirectional and unidirectional limits; every blocked opener retries,
// whichever kind it wants.
int extend_max_local_streams_cb(ngtcp2_conn*, std::uint64_t, void* user_data) {
    core_of(user_data).open_waiters.notify_all();
    return 0;
}

int extend_max_stream_data_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data,
                              void*) {
    if (StreamState* st = core_of(user_data).find(stream_id)) st->write_wake->notify();
    return 0;
}

// push returns how many queued datagrams it evicted to stay within the byte and count limits. That
// number is added to dgrams_dropped.
int recv_datagram_cb(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t datalen,
                     void* user_data) {
    auto& c = core_of(user_data);
    const TransportSettings& t = c.transport();
    ++c.dgrams_received;
    // Waiters check the queue under the endpoint's lock before they wait, so only the
    // first datagram of a batch needs to wake them.
    const bool was_empty = c.dgrams.empty();
    // Unreliable by design: a full queue gives up its oldest.
    c.dgrams_dropped +=
        c.dgrams.push({data, datalen}, t.datagram_queue_bytes, t.datagram_queue_count);
    if (was_empty && !c.dgrams.empty()) {
        c.dgram_wake->notify();
        c.event_wake->notify();
    }
    return 0;
}

// Counters only; nothing waits on acknowledgements or losses of outgoing datagrams.
int ack_datagram_cb(ngtcp2_conn*, std::uint64_t, void* user_data) {
    ++core_of(user_data).out_dgrams_acked;
    return 0;
}

int lost_datagram_cb(ngtcp2_conn*, std::uint64_t, void* user_data) {
    ++core_of(user_data).out_dgrams_lost;
    return 0;
}

// Only records the reset; this callback closes nothing itself.
int recv_stateless_reset_cb(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
    core_of(user_data).stateless_reset = true;
    return 0;
}

// Certificate check of the client role: hands the peer's chain to the configured verifier.
int verify_certificate_cb(gnutls_session_t session) {
    // The session pointer is the conn_ref set by common_session, which leads back to the
    // ConnectionCore.
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto& c = core_of(ref->user_data);
    const auto& verifier = c.ep->client_config.verifier;
    unsigned count = 0;
    // Any failure text is left in c.verification before a GnuTLS error code fails the handshake.
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    if (certs == nullptr || count == 0) {
        c.verification = "the server sent no certificate";
        return GNUTLS_E_NO_CERTIFICATE_FOUND;
    }
    std::vector<std::span<const std::uint8_t>> chain;
    chain.reserve(count);
    // The spans point into GnuTLS's buffers and are valid only during this callback.
    for (unsigned i = 0; i < count; ++i) chain.emplace_back(certs[i].data, certs[i].size);
    auto verdict = verifier->verify_server_certificate(chain, c.server_name);
    if (!verdict) {
        c.verification = verdict.error().message();
        return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
    }
    return 0;
}

// True when Boost.Asio parses the name as an IPv4 or IPv6 address.
bool is_ip_literal(const std::string& name) {
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address(name, ec);
    return !ec;
}

// The datums point into the caller's strings. An empty list is an error. GNUTLS_ALPN_MANDATORY
// makes the handshake fail when the peer shares none of the listed protocols.
Result<void> set_alpn(gnutls_session_t s, const std::vector<std::string>& alpn) {
    std::vector<gnutls_datum_t> protos;
    for (const auto& id : alpn)
        protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(id.data())),
                          static_cast<unsigned>(id.size())});
    if (protos.empty()) return fail("no ALPN protocol configured");
    int rv = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                       GNUTLS_ALPN_MANDATORY);
    if (rv != 0) return fail(fmt::format("ALPN set-up failed: {}", gnutls_strerror(rv)));
    return {};
}

// Setup shared by both roles. The session pointer must lead to conn_ref, with get_conn and
// user_data filled, so the ngtcp2 crypto callbacks and verify_certificate_cb can find the
// connection from the session. err_pos marks where GnuTLS stopped parsing the priority string.
Result<void> common_session(ConnectionCore& c, gnutls_session_t s, const std::string& priority,
                            gnutls_certificate_credentials_t cred,
                            const std::vector<std::string>& alpn) {
    const char* err_pos = nullptr;
    int rv = gnutls_priority_set_direct(s, priority.c_str(), &err_pos);
    if (rv != 0)
        return fail(fmt::format("TLS priority rejected at '{}': {}", err_pos ? err_pos : "",
                                gnutls_strerror(rv)));
    c.conn_ref.get_conn = get_conn;
    c.conn_ref.user_data = &c;
    gnutls_session_set_ptr(s, &c.conn_ref);
    rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
    if (rv != 0) return fail(fmt::format("TLS credentials failed: {}", gnutls_strerror(rv)));
    return set_alpn(s, alpn);
}

}  // namespace

// Lets the ngtcp2 crypto helpers map a TLS session back to its ngtcp2 connection.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnectionCore*>(ref->user_data)->conn.get();
}

// Source of the connection IDs, reset tokens and ngtcp2 randomness used in this file.
void random_bytes(std::uint8_t* dest, std::size_t len) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) {
        // gnutls_rnd only fails when the system's entropy source is gone; ngtcp2 has no
        // way to report it, so fall back to the nonce generator.
        (void)gnutls_rnd(GNUTLS_RND_NONCE, dest, len);
    }
}

// Resetting to {} leaves every callback not set here null. Only the initial-packet callbacks
// differ by role: the client sends the first Initial and handles Retry, and the server handles the
// client's Initial.
void fill_callbacks(ngtcp2_callbacks& cb, bool server) {
    cb = {};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = get_new_connection_id_cb;
    cb.remove_connection_id = remove_connection_id_cb;
    cb.handshake_completed = handshake_completed_cb;
    cb.recv_stream_data = recv_stream_data_cb;
    cb.acked_stream_data_offset = acked_stream_data_offset_cb;
    cb.stream_open = stream_open_cb;
    cb.stream_close = stream_close_cb;
    cb.stream_reset = stream_reset_cb;
    cb.extend_max_local_streams_bidi = extend_max_local_streams_cb;
    cb.extend_max_local_streams_uni = extend_max_local_streams_cb;
    cb.extend_max_stream_data = extend_max_stream_data_cb;
    cb.recv_datagram = recv_datagram_cb;
    cb.recv_stateless_reset = recv_stateless_reset_cb;
    cb.ack_datagram = ack_datagram_cb;
    cb.lost_datagram = lost_datagram_cb;
    // Unused: recv_version_negotiation, stream_stop_sending (it reports our own
    // shutdown_stream_read, not the peer's STOP_SENDING, which ngtcp2 answers itself),
    // path_validation, select_preferred_addr, extend_max_remote_streams_bidi/uni, dcid_status,
    // handshake_confirmed, recv_new_token, recv_rx_key, recv_tx_key, early_data_rejected.
}

// Flow-control windows may grow to twice their initial size. Example: initial_max_data 1 MiB
// allows a connection window of up to 2 MiB.
void set_settings(ngtcp2_settings& settings, const TransportSettings& t) {
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    settings.max_window = t.initial_max_data * 2;
    settings.max_stream_window = t.initial_max_stream_data * 2;
    // The idle timeout bounds a connect; there is no separate handshake limit.
    settings.handshake_timeout = UINT64_MAX;
}

// All three per-stream data limits take the same value. The idle timeout is given in milliseconds
// and scaled by NGTCP2_MILLISECONDS into ngtcp2's nanosecond duration, so 30000 ms becomes
// 30000000000.
void set_transport_params(ngtcp2_transport_params& params, const TransportSettings& t) {
    ngtcp2_transport_params_default(&params);
    params.initial_max_data = t.initial_max_data;
    params.initial_max_stream_data_bidi_local = t.initial_max_stream_data;
    params.initial_max_stream_data_bidi_remote = t.initial_max_stream_data;
    params.initial_max_stream_data_uni = t.initial_max_stream_data;
    params.initial_max_streams_bidi = t.initial_max_streams_bidi;
    params.initial_max_streams_uni = t.initial_max_streams_uni;
    params.max_idle_timeout =
        static_cast<ngtcp2_duration>(t.idle_timeout.count()) * NGTCP2_MILLISECONDS;
    params.max_datagram_frame_size = t.max_datagram_frame_size;
    params.max_udp_payload_size = t.max_udp_payload_size;
}

// c.tls takes the session right after init, so every later failure return leaves it owned by the
// connection. The QUIC configuration comes before the priority string, and the verify function is
// installed before the session is handed to ngtcp2.
Result<void> setup_client_tls(ConnectionCore& c, const ClientConfig& config,
                              gnutls_certificate_credentials_t cred) {
    gnutls_session_t s = nullptr;
    int rv = gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
    if (rv != 0) return fail(fmt::format("TLS session failed: {}", gnutls_strerror(rv)));
    c.tls.reset(s);
    if (ngtcp2_crypto_gnutls_configure_client_session(s) != 0)
        return fail("TLS session cannot serve QUIC");
    if (auto r = common_session(c, s, config.tls_priority, cred, config.alpn); !r) return r;
    // RFC 6066 allows no IP address in the server name indication.
    if (!c.server_name.empty() && !is_ip_literal(c.server_name)) {
        rv = gnutls_server_name_set(s, GNUTLS_NAME_DNS, c.server_name.data(), c.server_name.size());
        if (rv != 0) return fail(fmt::format("TLS server name failed: {}", gnutls_strerror(rv)));
    }
    gnutls_session_set_verify_function(s, verify_certificate_cb);
    ngtcp2_conn_set_tls_native_handle(c.conn.get(), s);
    return {};
}

// Same as the client set-up but with no server name or verifier. An empty configured priority
// falls back to default_server_tls_priority().
Result<void> setup_server_tls(ConnectionCore& c, const ServerConfig& config,
                              gnutls_certificate_credentials_t cred) {
    gnutls_session_t s = nullptr;
    int rv = gnutls_init(&s, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA);
    if (rv != 0) return fail(fmt::format("TLS session failed: {}", gnutls_strerror(rv)));
    c.tls.reset(s);
    if (ngtcp2_crypto_gnutls_configure_server_session(s) != 0)
        return fail("TLS session cannot serve QUIC");
    const std::string priority =
        config.tls_priority.empty() ? default_server_tls_priority() : config.tls_priority;
    if (auto r = common_session(c, s, priority, cred, config.alpn); !r) return r;
    ngtcp2_conn_set_tls_native_handle(c.conn.get(), s);
    return {};
}

// Zeroes the union and then copies the raw socket address; ep.size() must not exceed sizeof(out).
void to_ngtcp2_addr(const UdpEndpoint& ep, ngtcp2_sockaddr_union& out, ngtcp2_socklen& len) {
    std::memset(&out, 0, sizeof(out));
    len = static_cast<ngtcp2_socklen>(ep.size());
    std::memcpy(&out, ep.data(), ep.size());
}

}  // namespace tarnwick::quic::detail
