// The stream halves' operations, as the connection's: lock the endpoint's mutex, record
// what they want, wake the driver and wait on the stream's tokens when they must.

#include <algorithm>
#include <cstring>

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

// Keeps a used chunk for later writes only while the spare pool's total capacity stays within
// SPARE_CHUNK_BYTES; a chunk with no capacity, or one that would push the pool over, is simply
// dropped and its storage freed.
void ConnectionCore::recycle_chunk(Bytes chunk) {
    if (chunk.capacity() == 0 || spare_bytes + chunk.capacity() > SPARE_CHUNK_BYTES) return;
    spare_bytes += chunk.capacity();
    spare_chunks.push_back(std::move(chunk));
}

// Clearing read_wake_due before notifying means a stream listed twice in readers_due is woken
// once, and a stream erased since it was listed is skipped.
void ConnectionCore::wake_readers() {
    for (const StreamId id : readers_due) {
        if (StreamState* st = find(id); st != nullptr && st->read_wake_due) {
            st->read_wake_due = false;
            st->read_wake->notify();
        }
    }
    readers_due.clear();
}

// Hands out the most recently recycled chunk and takes its capacity off spare_bytes, balancing
// what recycle_chunk added; with no spare it returns an empty Bytes.
Bytes ConnectionCore::take_spare_chunk() {
    if (spare_chunks.empty()) return {};
    Bytes chunk = std::move(spare_chunks.back());
    spare_chunks.pop_back();
    spare_bytes -= chunk.capacity();
    return chunk;
}

// Copies data into a recycled chunk when one is available, so its capacity is reused instead of a
// fresh allocation.
Bytes ConnectionCore::chunk_of(std::span<const std::uint8_t> data) {
    Bytes chunk = take_spare_chunk();
    chunk.assign(data.begin(), data.end());
    return chunk;
}

}  // namespace detail

namespace {

// The release token of a stream half: runs when the last copy of the half goes.
std::shared_ptr<void> make_release(std::shared_ptr<ConnectionRef> ref, StreamId id, bool send) {
    // A null shared_ptr with a custom deleter: the deleter runs once, when the last copy of the
    // half's token is destroyed, and the captured ref keeps the connection's state alive until
    // then.
    return std::shared_ptr<void>(nullptr, [ref = std::move(ref), id, send](void*) {
        auto& ep = *ref->ep;
        {
            std::lock_guard lock(ep.mu);
            ConnectionCore& c = *ref->core;
            StreamState* st = c.find(id);
            // The stream is already gone, so this returns before the kick.
            if (st == nullptr) return;
            if (send) {
                st->send_released = true;
                // Releasing the send half without a reset ends the stream gracefully: the FIN
                // follows whatever bytes are still queued.
                if (!st->send_failed) st->fin_requested = true;
            } else {
                st->recv_released = true;
                const std::size_t left = st->buffered();
                if (!c.closed) {
                    if (!st->ng_closed && !st->fin_received && !st->reset_received)
                        ngtcp2_conn_shutdown_stream_read(c.conn.get(), id, 0);
                    // ngtcp2 0.12 never closes a peer's unidirectional stream, so its
                    // stream credit goes back when the application lets go of it.
                    if (!st->has_send) c.return_stream_credit(*st);
                    // Unread bytes will never be consumed, so they go back as connection credit;
                    // for example, 3,000 buffered bytes extend the connection's max offset by
                    // 3,000.
                    if (left > 0) ngtcp2_conn_extend_max_offset(c.conn.get(), left);
                }
                st->rbuf.clear();
                // clear alone would keep the capacity; shrink_to_fit lets the storage of a
                // released receive half go.
                st->rbuf.shrink_to_fit();
                st->rpos = 0;
            }
            c.erase_if_done(id);
        }
        // Kicked after the lock_guard's scope ends, so the driver is not woken while the mutex is
        // held.
        ep.kick();
    });
}

}  // namespace

// Each half gets its own release token, and copies of a half share it, so the release runs once
// per half.
SendStream::SendStream(std::shared_ptr<ConnectionRef> ref, StreamId id)
    : ref_(ref), release_(make_release(ref, id, true)), id_(id) {}

RecvStream::RecvStream(std::shared_ptr<ConnectionRef> ref, StreamId id)
    : ref_(ref), release_(make_release(ref, id, false)), id_(id) {}

boost::asio::awaitable<Result<void>> SendStream::write_all(std::string_view text) {
    co_return co_await write_all(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The step runs once per turn of wait_turns; `done` lives in the mutable lambda, so progress
// carries across turns. Each turn queues at most limit minus unacked bytes; for example, with
// limit 65,536, 60,000 unacked and 10,000 left, it copies 5,536 and takes another turn.
boost::asio::awaitable<Result<void>> SendStream::write_all(std::span<const std::uint8_t> data) {
    if (!ref_) return detail::at_once<Result<void>>(fail("stream is not open"));
    // An empty write succeeds at once, without looking at the stream or the connection.
    if (data.empty()) return detail::at_once(Result<void>{});
    // The limit is at least 1, so a zero stream_send_buffer setting still lets writes proceed.
    const std::size_t limit = std::max<std::size_t>(ref_->core->transport().stream_send_buffer, 1);
    auto step = [data, limit, id = id_,
                 done = std::size_t{0}](ConnectionCore& c) mutable -> Turn<Result<void>> {
        StreamState* st = c.find(id);
        if (c.closed) return {.done = fail(c.closed_error())};
        if (st == nullptr || st->send_failed || st->fin_requested)
            return {.done = fail("stream is closed for writing")};
        const std::uint64_t inflight = st->unacked();
        // The buffer is full: the step waits on write_wake, kicking the driver now so the queued
        // bytes go out.
        if (inflight >= limit) return {.wake = st->write_wake, .kick = Kick::Now};
        const std::size_t n = std::min<std::size_t>(data.size() - done, limit - inflight);
        st->chunks.push_back(c.chunk_of(data.subspan(done, n)));
        st->write_end += n;
        done += n;
        if (done < data.size()) return {.kick = Kick::Now};
        return {.done = Result<void>{}, .kick = Kick::Now};
    };
    return detail::wait_turns<Result<void>>(ref_, step);
}

// Takes the caller's buffer whole, with no copy, once unacked bytes are under the limit, even when
// the buffer alone is larger than the limit.
boost::asio::awaitable<Result<void>> SendStream::write_owned(Bytes data) {
    if (!ref_) return detail::at_once<Result<void>>(fail("stream is not open"));
    const std::size_t limit = std::max<std::size_t>(ref_->core->transport().stream_send_buffer, 1);
    auto step = [data = std::move(data), limit,
                 id = id_](ConnectionCore& c) mutable -> Turn<Result<void>> {
        StreamState* st = c.find(id);
        if (c.closed) return {.done = fail(c.closed_error())};
        if (st == nullptr || st->send_failed || st->fin_requested)
            return {.done = fail("stream is closed for writing")};
        if (st->unacked() >= limit) return {.wake = st->write_wake};
        if (data.empty()) return {.done = Result<void>{}};
        st->write_end += data.size();
        st->chunks.push_back(std::move(data));
        return {.done = Result<void>{}, .kick = Kick::Now};
    };
    return detail::wait_turns<Result<void>>(ref_, std::move(step));
}

// Under the mutex because the spare pool is shared with the driver; a buffer taken here can be
// filled and passed to write_owned.
Bytes SendStream::recycled_buffer() {
    if (!ref_) return {};
    std::lock_guard lock(ref_->ep->mu);
    return ref_->core->take_spare_chunk();
}

// After this, writes fail with "closed for writing"; calling it again still succeeds.
Result<void> SendStream::finish() {
    if (!ref_) return fail("stream is not open");
    EndpointCore& ep = *ref_->ep;
    {
        std::lock_guard lock(ep.mu);
        ConnectionCore& c = *ref_->core;
        if (c.closed) return fail(c.closed_error());
        StreamState* st = c.find(id_);
        if (st == nullptr || st->send_failed) return fail("stream is closed for writing");
        st->fin_requested = true;
    }
    ep.kick_now();
    return {};
}

// A waiting writer is woken so that its next turn sees send_failed and fails; a second reset does
// nothing.
void SendStream::reset(std::uint64_t code) {
    if (!ref_) return;
    EndpointCore& ep = *ref_->ep;
    {
        std::lock_guard lock(ep.mu);
        ConnectionCore& c = *ref_->core;
        StreamState* st = c.find(id_);
        if (st == nullptr || st->send_failed) return;
        st->send_failed = true;
        if (!c.closed && !st->ng_closed) ngtcp2_conn_shutdown_stream_write(c.conn.get(), id_, code);
        st->write_wake->notify();
    }
    ep.kick();
}

boost::asio::awaitable<Result<std::size_t>> RecvStream::read_some(std::span<std::uint8_t> out) {
    auto ref = ref_;  // the stream's state outlives every wait below
    for (;;) {
        if (auto done = try_read_some(out)) co_return std::move(*done);
        co_await wait_readable();
    }
}

// A read of 0 bytes means the peer's FIN, so a short stream is reported as an error instead of
// returning partial data.
boost::asio::awaitable<Result<void>> RecvStream::read_exact(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        auto n = co_await read_some(out.subspan(done));
        if (!n) co_return fail(std::move(n.error()));
        if (*n == 0) co_return fail("stream ended early");
        done += *n;
    }
    co_return Result<void>{};
}

// nullopt means nothing is ready yet and the caller should wait. Buffered data are returned first,
// even after a reset, a FIN or a closed connection; only an empty buffer reports those, in that
// order.
std::optional<Result<std::size_t>> RecvStream::try_read_some(std::span<std::uint8_t> out) {
    if (!ref_) return Result<std::size_t>(fail("stream is not open"));
    if (out.empty()) return Result<std::size_t>(std::size_t{0});
    EndpointCore& ep = *ref_->ep;
    ConnectionCore& c = *ref_->core;
    std::unique_lock lock(ep.mu);
    StreamState* st = c.find(id_);
    if (st == nullptr || st->recv_released)
        return Result<std::size_t>(fail("stream is closed for reading"));
    if (st->buffered() > 0) {
        const std::size_t n = std::min(out.size(), st->buffered());
        std::memcpy(out.data(), st->rbuf.data() + st->rpos, n);
        st->rpos += n;
        if (st->rpos == st->rbuf.size()) {
            st->rbuf.clear();
            st->rpos = 0;
        } else if (st->rpos > 65536 && st->rpos * 2 > st->rbuf.size()) {
            st->rbuf.erase(st->rbuf.begin(),
                           st->rbuf.begin() + static_cast<std::ptrdiff_t>(st->rpos));
            st->rpos = 0;
        }
        // The n bytes are recorded as consumed before the driver is woken.
        c.consumed(*st, n);
        lock.unlock();  // not held across the kick
        ep.kick();
        return Result<std::size_t>(n);
    }
    if (st->reset_received)
        return Result<std::size_t>(
            fail(fmt::format("stream reset by peer: error {}", st->reset_code)));
    if (st->fin_received) return Result<std::size_t>(std::size_t{0});
    if (c.closed) return Result<std::size_t>(fail(c.closed_error()));
    return std::nullopt;
}

// Hands over everything buffered in one call; `out` is left empty whenever no data are returned.
std::optional<Result<std::size_t>> RecvStream::try_take(Bytes& out) {
    if (!ref_) return Result<std::size_t>(fail("stream is not open"));
    EndpointCore& ep = *ref_->ep;
    ConnectionCore& c = *ref_->core;
    std::unique_lock lock(ep.mu);
    StreamState* st = c.find(id_);
    if (st == nullptr || st->recv_released)
        return Result<std::size_t>(fail("stream is closed for reading"));
    if (st->buffered() > 0) {
        if (st->rpos == 0) {
            // The buffer changes hands; the stream goes on in the caller's old storage.
            out.clear();
            // The caller's old buffer, now cleared but with its capacity kept, becomes the
            // stream's receive buffer.
            out.swap(st->rbuf);
        } else {
            out.assign(st->rbuf.begin() + static_cast<std::ptrdiff_t>(st->rpos), st->rbuf.end());
            st->rbuf.clear();
            st->rpos = 0;
        }
        const std::size_t n = out.size();
        c.consumed(*st, n);
        lock.unlock();  // not held across the kick
        ep.kick();
        return Result<std::size_t>(n);
    }
    out.clear();
    if (st->reset_received)
        return Result<std::size_t>(
            fail(fmt::format("stream reset by peer: error {}", st->reset_code)));
    if (st->fin_received) return Result<std::size_t>(std::size_t{0});
    if (c.closed) return Result<std::size_t>(fail(c.closed_error()));
    return std::nullopt;
}

boost::asio::awaitable<void> RecvStream::wait_readable() {
    // The predicate returns nullptr when a read would complete at once, so there is no wait;
    // otherwise it returns read_wake. Its conditions match the cases in which try_read_some
    // returns a result.
    return detail::wait_once(ref_, [id = id_](ConnectionCore& c) -> WakePtr {
        StreamState* st = c.find(id);
        if (st == nullptr || st->recv_released || st->buffered() > 0 || st->reset_received ||
            st->fin_received || c.closed)
            return nullptr;
        return st->read_wake;
    });
}

// Gives up the receive half early with the caller's code and wakes a waiting reader, whose next
// read fails with "closed for reading"; a second call does nothing.
void RecvStream::stop(std::uint64_t code) {
    if (!ref_) return;
    EndpointCore& ep = *ref_->ep;
    {
        std::lock_guard lock(ep.mu);
        ConnectionCore& c = *ref_->core;
        StreamState* st = c.find(id_);
        if (st == nullptr || st->recv_released) return;
        st->recv_released = true;
        if (!c.closed) {
            if (!st->ng_closed && !st->fin_received && !st->reset_received)
                ngtcp2_conn_shutdown_stream_read(c.conn.get(), id_, code);
            // The unread bytes go back as connection credit before the buffer is cleared.
            if (st->buffered() > 0) ngtcp2_conn_extend_max_offset(c.conn.get(), st->buffered());
            if (!st->has_send) c.return_stream_credit(*st);
        }
        st->rbuf.clear();
        st->rpos = 0;
        st->read_wake->notify();
    }
    ep.kick();
}

}  // namespace tarnwick::quic
