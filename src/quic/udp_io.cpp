// The endpoint's UDP socket work: batched receives split into packets, and the send
// queue, handed to the kernel by sendmmsg with runs of packets as one GSO send each.

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quic/core.hpp"

namespace tarnwick::quic::detail {

namespace {

// recvmmsg calls per wake-up before writing answers.
constexpr int READ_ROUNDS = 4;
// Nothing shorter is a QUIC packet.
constexpr std::size_t MIN_PACKET = 21;

constexpr std::size_t SEGMENT_CMSG_SPACE = CMSG_SPACE(sizeof(std::uint16_t));
constexpr std::size_t GRO_CMSG_SPACE = CMSG_SPACE(sizeof(int));

// The size of the datagrams a GRO receive coalesced; 0 when it holds one datagram.
std::size_t gro_segment(const msghdr& hdr) {
    for (cmsghdr* cm = CMSG_FIRSTHDR(&hdr); cm != nullptr;
         cm = CMSG_NXTHDR(const_cast<msghdr*>(&hdr), cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO &&
            cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(cm), sizeof(size));
            return size > 0 ? static_cast<std::size_t>(size) : 0;
        }
    }
    return 0;
}

}  // namespace

void EndpointCore::configure_socket() {
    // Path MTU probes go out unfragmented, so that one the path cannot carry is lost
    // instead of arriving in fragments and passing for a larger MTU.
    const int fd = sock.native_handle();
    if (local.address().is_v4()) {
        int probe = IP_PMTUDISC_PROBE;
        (void)::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof(probe));
    } else {
        int probe = IPV6_PMTUDISC_PROBE;
        (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe, sizeof(probe));
    }
    gso = transport().udp_offload;
    gro = false;
    if (!transport().udp_offload) return;
    int on = 1;
    gro = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0;
}

void EndpointCore::read_socket_locked() {
    mmsghdr msgs[RX_BATCH];
    iovec iov[RX_BATCH];
    sockaddr_storage from[RX_BATCH];
    alignas(cmsghdr) char control[RX_BATCH][GRO_CMSG_SPACE];
    for (int round = 0; round < READ_ROUNDS && !stopped; ++round) {
        for (std::size_t i = 0; i < RX_BATCH; ++i) {
            iov[i] = {rxbuf.data() + i * RX_SLOT, RX_SLOT};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
            if (gro) {
                msgs[i].msg_hdr.msg_control = control[i];
                msgs[i].msg_hdr.msg_controllen = sizeof(control[i]);
            }
        }
        const int n = ::recvmmsg(sock.native_handle(), msgs, RX_BATCH, MSG_DONTWAIT, nullptr);
        if (n <= 0) {
            // EAGAIN: drained. Other errors (an ICMP error surfaced on the socket) are not
            // fatal; the next readiness tells.
            break;
        }
        for (int i = 0; i < n && !stopped; ++i) {
            const std::size_t len = msgs[i].msg_len;
            if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
            UdpEndpoint peer;
            const auto name_len = static_cast<std::size_t>(msgs[i].msg_hdr.msg_namelen);
            if (name_len > peer.capacity()) continue;
            std::memcpy(peer.data(), &from[i], name_len);
            peer.resize(name_len);
            const std::uint8_t* data = rxbuf.data() + static_cast<std::size_t>(i) * RX_SLOT;
            std::size_t segment = gro ? gro_segment(msgs[i].msg_hdr) : 0;
            if (segment == 0 || segment > len) segment = len;
            for (std::size_t off = 0; off < len && !stopped; off += segment) {
                const std::size_t part = std::min(segment, len - off);
                if (part >= MIN_PACKET) handle_packet_locked(data + off, part, peer);
            }
        }
        if (static_cast<std::size_t>(n) < RX_BATCH) break;
    }
    for (auto& c : conns) c->wake_readers();
}

void EndpointCore::send_packet_locked(const std::uint8_t* data, std::size_t len,
                                      const UdpEndpoint& to) {
    if (len > TX_SLOT) return;
    if (!tx_room()) flush_tx_locked();
    if (!tx_room()) return;  // the socket is full: QUIC's loss recovery resends
    std::memcpy(tx_slot(), data, len);
    commit_packet_locked(len, to);
}

void EndpointCore::commit_packet_locked(std::size_t len, const UdpEndpoint& to, bool alone) {
    bool joined = false;
    if (gso && !alone && !tx_msgs.empty() && !tx_msgs.back().sealed) {
        TxMessage& m = tx_msgs.back();
        // A run goes on while the packets keep its size; a shorter one ends it.
        if (len <= m.segment && m.len == m.segment * m.packets && m.packets < GSO_MAX_PACKETS &&
            m.len + len <= GSO_MAX_BYTES && m.dest == to) {
            m.len += len;
            ++m.packets;
            joined = true;
        }
    }
    if (!joined) tx_msgs.push_back(TxMessage{tx_tail, len, len, 1, to, alone});
    tx_tail += len;
    if (!tx_room() && !write_blocked) flush_tx_locked();
}

void EndpointCore::split_tx_locked(std::size_t first) {
    std::vector<TxMessage> split(tx_msgs.begin(),
                                 tx_msgs.begin() + static_cast<std::ptrdiff_t>(first));
    for (std::size_t i = first; i < tx_msgs.size(); ++i) {
        const TxMessage& m = tx_msgs[i];
        for (std::size_t off = 0; off < m.len; off += m.segment)
            split.push_back(
                TxMessage{m.offset + off, std::min(m.segment, m.len - off), m.segment, 1, m.dest});
    }
    tx_msgs = std::move(split);
}

void EndpointCore::flush_tx_locked() {
    if (write_blocked || tx_msgs.empty() || !sock.is_open()) return;
    mmsghdr msgs[TX_MESSAGES];
    iovec iov[TX_MESSAGES];
    alignas(cmsghdr) char control[TX_MESSAGES][SEGMENT_CMSG_SPACE];
    std::size_t done = 0;
    while (done < tx_msgs.size()) {
        // Messages split after a GSO refusal may be more than one call takes.
        const std::size_t batch = std::min(tx_msgs.size() - done, TX_MESSAGES);
        for (std::size_t i = 0; i < batch; ++i) {
            TxMessage& m = tx_msgs[done + i];
            iov[i] = {txq.data() + m.offset, m.len};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = m.dest.data();
            msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(m.dest.size());
            if (m.packets > 1) {
                msgs[i].msg_hdr.msg_control = control[i];
                msgs[i].msg_hdr.msg_controllen = sizeof(control[i]);
                cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr);
                cm->cmsg_level = SOL_UDP;
                cm->cmsg_type = UDP_SEGMENT;
                cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                const auto segment = static_cast<std::uint16_t>(m.segment);
                std::memcpy(CMSG_DATA(cm), &segment, sizeof(segment));
            }
        }
        const int n =
            ::sendmmsg(sock.native_handle(), msgs, static_cast<unsigned>(batch), MSG_DONTWAIT);
        if (n > 0) {
            for (std::size_t i = done; i < done + static_cast<std::size_t>(n); ++i) {
                tx_packets += tx_msgs[i].packets;
                tx_bytes += tx_msgs[i].len;
            }
            tx_sends += static_cast<std::uint64_t>(n);
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Keep the rest, in order, until the socket can take more.
            const std::size_t base = tx_msgs[done].offset;
            std::memmove(txq.data(), txq.data() + base, tx_tail - base);
            tx_msgs.erase(tx_msgs.begin(), tx_msgs.begin() + static_cast<std::ptrdiff_t>(done));
            for (auto& m : tx_msgs) m.offset -= base;
            tx_tail -= base;
            write_blocked = true;
            sock.async_wait(boost::asio::socket_base::wait_write,
                            [weak = weak_from_this()](boost::system::error_code e) {
                                if (auto self = weak.lock()) self->on_writable(e);
                            });
            return;
        }
        if ((errno == EIO || errno == EINVAL) && tx_msgs[done].packets > 1) {
            // No segmentation on this socket's route (EIO: no checksum offload): one
            // packet a datagram from now on.
            gso = false;
            ++tx_refused;
            split_tx_locked(done);
            continue;
        }
        // Other errors (unreachable peer, no route) lose this message only; QUIC's loss
        // recovery and the idle timeout deal with a peer that stays away.
        ++done;
    }
    tx_msgs.clear();
    tx_tail = 0;
}

}  // namespace tarnwick::quic::detail
