// One connection's share of a write pass: its queued datagrams first, then its streams in
// id order (older streams first), a burst of packets into the endpoint's send queue.
// Runs on the driver with the endpoint's mutex held.

#include <algorithm>
#include <span>
#include <vector>

#include "quic/core.hpp"

namespace tarnwick::quic::detail {

namespace {

// Upper bound of packets written for one connection in one pass.
constexpr std::size_t MAX_BURST = 64;

// What one write call left at the packet slot.
enum class Outcome {
    Packet,  // a packet, `nwrite` bytes long
    Again,   // no packet yet: data were taken in or a choice changed, so write again
    Stop,    // nothing more to send now
    Failed,  // a library error, in `nwrite`, ends the connection
};

struct Pass {
    ConnectionCore& c;
    ngtcp2_conn* conn;
    ngtcp2_tstamp ts;
    std::size_t room;              // bytes a packet may take
    std::vector<StreamId> skip{};  // streams that can send nothing more in this pass
    bool popped_datagram = false;
    bool datagram_blocked = false;
};

void drop_first_datagram(ConnectionCore& c) {
    c.out_dgram_bytes -= c.out_dgrams.front().size();
    c.out_dgrams.pop_front();
}

// Offers the oldest queued datagram.
Outcome write_datagram(Pass& p, std::uint8_t* dest, ngtcp2_ssize& nwrite) {
    ConnectionCore& c = p.c;
    const Bytes& d = c.out_dgrams.front();
    ngtcp2_vec vec{const_cast<std::uint8_t*>(d.data()), d.size()};
    ngtcp2_pkt_info pi{};
    int accepted = 0;
    nwrite = ngtcp2_conn_writev_datagram(p.conn, &c.ps.path, &pi, dest, p.room, &accepted,
                                         NGTCP2_WRITE_DATAGRAM_FLAG_MORE, c.next_dgram_id, &vec,
                                         d.empty() ? 0 : 1, p.ts);
    if (accepted) {
        ++c.next_dgram_id;
        drop_first_datagram(c);
        p.popped_datagram = true;
    }
    if (nwrite == NGTCP2_ERR_WRITE_MORE) return Outcome::Again;
    if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE) {
        // Too large for the peer, or the peer takes no datagrams: drop it.
        drop_first_datagram(c);
        ++c.out_dgrams_dropped;
        return Outcome::Again;
    }
    if (nwrite == 0) {
        p.datagram_blocked = true;  // congestion limited; streams may still go
        return accepted ? Outcome::Again : Outcome::Stop;
    }
    return nwrite < 0 ? Outcome::Failed : Outcome::Packet;
}

// The oldest stream with bytes or a FIN to send that the pass has not set aside.
StreamState* next_stream(Pass& p) {
    for (auto& [id, s] : p.c.streams) {
        if (s->wants_send() && std::find(p.skip.begin(), p.skip.end(), id) == p.skip.end())
            return s.get();
    }
    return nullptr;
}

struct StreamData {
    std::size_t nvec = 0;
    std::uint32_t flags = 0;
};

// The stream's bytes not yet handed to ngtcp2, as vectors over its chunks (as many as
// `vecs` holds), with FIN when they run to a requested end.
StreamData unsent_data(const StreamState& st, std::span<ngtcp2_vec> vecs) {
    StreamData data;
    std::uint64_t offered = 0;
    std::uint64_t off = st.chunks_base;
    for (const auto& chunk : st.chunks) {
        if (data.nvec == vecs.size()) break;
        const std::uint64_t end = off + chunk.size();
        if (end > st.sent) {
            const std::size_t skip_bytes =
                st.sent > off ? static_cast<std::size_t>(st.sent - off) : 0;
            vecs[data.nvec].base = const_cast<std::uint8_t*>(chunk.data()) + skip_bytes;
            vecs[data.nvec].len = chunk.size() - skip_bytes;
            offered += vecs[data.nvec].len;
            ++data.nvec;
        }
        off = end;
    }
    data.flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (st.fin_requested && st.sent + offered == st.write_end)
        data.flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    return data;
}

// Offers the next stream's data; with no stream, what the connection has of its own
// (acknowledgements, flow control, probes).
Outcome write_stream(Pass& p, std::uint8_t* dest, ngtcp2_ssize& nwrite) {
    StreamState* st = next_stream(p);
    ngtcp2_vec vecs[16];
    StreamData data;
    if (st != nullptr) data = unsent_data(*st, vecs);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize ndatalen = -1;
    nwrite =
        ngtcp2_conn_writev_stream(p.conn, &p.c.ps.path, &pi, dest, p.room, &ndatalen, data.flags,
                                  st ? st->id : -1, data.nvec ? vecs : nullptr, data.nvec, p.ts);
    if (st != nullptr && ndatalen >= 0) {
        st->sent += static_cast<std::uint64_t>(ndatalen);
        if ((data.flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->sent == st->write_end)
            st->fin_sent = true;
    }
    if (nwrite == NGTCP2_ERR_WRITE_MORE) return Outcome::Again;
    if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        p.skip.push_back(st->id);
        return Outcome::Again;
    }
    if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        st->send_failed = true;
        st->write_wake->notify();
        p.skip.push_back(st->id);
        return Outcome::Again;
    }
    if (nwrite == 0) return Outcome::Stop;
    return nwrite < 0 ? Outcome::Failed : Outcome::Packet;
}

// Pacing from the end of the handshake on. Before its first RTT sample ngtcp2 paces at a
// rate from its initial RTT guess (333 ms), and the deadline that the handshake's packets
// left that way held the first application bytes for tens of milliseconds on a near
// peer. Those bytes are charged once instead, from the connection's start at the measured
// RTT: less than a congestion window's worth, sent at least one RTT ago, they are due by
// now, and the packets after them are paced as usual.
void pace(ConnectionCore& c, ngtcp2_conn* conn, ngtcp2_tstamp ts) {
    if (c.pacing) return ngtcp2_conn_update_pkt_tx_time(conn, ts);
    if (!c.handshake_done) return;
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn, &stat);
    if (stat.first_rtt_sample_ts == UINT64_MAX) return;
    ngtcp2_conn_update_pkt_tx_time(conn, c.started_at);
    c.pacing = true;
}

}  // namespace

void EndpointCore::close_as_requested_locked(ConnectionCore& c) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, c.close_code, reinterpret_cast<const std::uint8_t*>(c.close_text.data()),
        c.close_text.size());
    CloseReason r;
    r.source = CloseReason::Source::Local;
    r.application = true;
    r.code = c.close_code;
    r.reason = c.close_text;
    finish_locked(c, std::move(r), &ccerr);
}

void EndpointCore::write_conn_locked(ConnectionCore& c) {
    if (c.closed) return;
    if (c.close_requested) return close_as_requested_locked(c);
    ngtcp2_conn* conn = c.conn.get();
    const ngtcp2_tstamp ts = now_ts();
    // ngtcp2 keeps packets to what the path has been shown to carry (1,200 bytes at
    // first) but needs room for its larger path MTU probes.
    const std::size_t room =
        std::min<std::size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn), TX_SLOT);
    const std::size_t path_max = std::max<std::size_t>(
        std::min<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), room), 1);
    const std::size_t burst =
        std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn) / path_max, 1, MAX_BURST);
    Pass pass{c, conn, ts, room};
    std::size_t packets = 0;
    // A full socket stops the pass; writability resumes it.
    while (tx_room()) {
        std::uint8_t* const dest = tx_slot();
        ngtcp2_ssize nwrite = 0;
        const Outcome outcome = !c.out_dgrams.empty() && !pass.datagram_blocked
                                    ? write_datagram(pass, dest, nwrite)
                                    : write_stream(pass, dest, nwrite);
        if (outcome == Outcome::Again) continue;
        if (outcome == Outcome::Stop) break;
        if (outcome == Outcome::Failed)
            return close_on_library_error_locked(c, static_cast<int>(nwrite));
        const auto len = static_cast<std::size_t>(nwrite);
        commit_packet_locked(len, c.remote, len > path_max);
        if (++packets >= burst) break;
    }
    pace(c, conn, ts);
    if (pass.popped_datagram) c.dgram_send_wake->notify();
}

}  // namespace tarnwick::quic::detail
