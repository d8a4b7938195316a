#pragma once

// Bounded multi-producer, single-consumer item channel.
//
// - A send waits while the queue is full; no item is ever dropped by the channel.
// - Sender is copyable; when the last copy goes the channel closes, and the receiver
//   still drains every queued item before it sees the end.
// - Receiver is move-only; when it goes, every send (a waiting one included) fails and
//   hands its item back.
// - Batches (send_batch, recv_batch) move many items per lock. A side notifies the other
//   only when that side is parked, so a busy pair does not bounce wake-ups across threads.
// - The capacity is a bound, not an allocation: the queue's storage grows with the items
//   queued at once, so a channel made for bursts costs little while it holds a few.
//
// Asio's own channels cannot serve: their close() discards queued items and does not
// wake a blocked sender.

#include <algorithm>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/wake.hpp"

namespace tarnwick {

namespace detail {

template <class T>
struct ChannelState {
    // Slots a channel starts with; the ring doubles from there as it fills.
    static constexpr std::size_t kFirstSlots = 16;

    explicit ChannelState(std::size_t cap)
        : bound(cap == 0 ? 1 : cap), slots(std::min(bound, kFirstSlots)) {}

    std::mutex mutex;
    const std::size_t bound;
    std::vector<std::optional<T>> slots;  // ring buffer, grown up to `bound`
    std::size_t head = 0;
    std::size_t size = 0;
    std::size_t senders = 1;
    bool receiver_alive = true;
    // Who waits on the tokens, kept under the mutex. The receiver's flag is cleared by the
    // side that wakes it; each parked sender counts itself in and out (ParkedSender).
    bool receiver_parked = false;
    std::size_t senders_parked = 0;
    WakeToken readable;  // items queued or last sender gone
    WakeToken writable;  // room freed or receiver gone

    [[nodiscard]] std::size_t capacity() const { return bound; }
    [[nodiscard]] std::size_t room() const { return bound - size; }

    // Under the mutex, with room() > 0.
    void push(T&& item) {
        if (size == slots.size()) grow();
        std::size_t tail = head + size;
        if (tail >= slots.size()) tail -= slots.size();
        slots[tail].emplace(std::move(item));
        ++size;
    }
    T pop() {
        T item = std::move(*slots[head]);
        slots[head].reset();
        if (++head == slots.size()) head = 0;
        --size;
        return item;
    }
    // A full ring twice the size, the capacity at most, with the queued items moved to its
    // front in order. The allocation comes first: when it fails, the queue is as it was.
    void grow() {
        const std::size_t n = slots.size() < bound - slots.size() ? 2 * slots.size() : bound;
        std::vector<std::optional<T>> bigger(n);
        for (std::size_t i = 0; i < size; ++i) {
            std::size_t at = head + i;
            if (at >= slots.size()) at -= slots.size();
            bigger[i] = std::move(slots[at]);
        }
        slots.swap(bigger);
        head = 0;
    }
    // Under the mutex: true when the receiver must be woken (outside the mutex).
    bool take_receiver_wake() {
        bool parked = receiver_parked;
        receiver_parked = false;
        return parked;
    }
    [[nodiscard]] bool senders_waiting() const { return senders_parked > 0; }

    enum class Push { Queued, Park, Failed };

    // One step of a send: queues what fits of items[next, count) in order under one lock and
    // advances `next`; with no room it counts the sender parked (the caller then waits on
    // `writable` inside a ParkedSender). Wakes whoever must be woken, outside the lock.
    Push push_some(T* items, std::size_t count, std::size_t& next) {
        Push step = Push::Park;
        bool wake_receiver = false;
        bool wake_sender = false;
        {
            std::lock_guard lock(mutex);
            if (!receiver_alive) {
                step = Push::Failed;
                wake_sender = senders_waiting();
            } else if (room() > 0) {
                const std::size_t n = std::min(room(), count - next);
                for (std::size_t i = 0; i < n; ++i) push(std::move(items[next + i]));
                next += n;
                step = Push::Queued;
                wake_receiver = take_receiver_wake();
                // Room left after the last item is passed on to the other senders.
                wake_sender = next == count && room() > 0 && senders_waiting();
            } else {
                ++senders_parked;
            }
        }
        if (wake_receiver) readable.notify();
        if (wake_sender) writable.notify();
        return step;
    }
};

// Counts a sender as parked on `writable` for as long as it waits; the count goes down
// also when the wait is abandoned (the loser of a race).
template <class T>
class ParkedSender {
  public:
    explicit ParkedSender(ChannelState<T>& state) : state_(state) {}  // counted in by the caller
    ParkedSender(const ParkedSender&) = delete;
    ParkedSender& operator=(const ParkedSender&) = delete;
    ~ParkedSender() {
        std::lock_guard lock(state_.mutex);
        --state_.senders_parked;
    }

  private:
    ChannelState<T>& state_;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
  public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { reset(); }

    // Drops this sending end now.
    void reset() {
        if (!state_) return;
        bool wake = false;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) wake = state_->take_receiver_wake();
        }
        if (wake) state_->readable.notify();
        state_.reset();
    }

    // Queues the item, waiting while the queue is full. On failure (the receiver is gone)
    // the item comes back as the unexpected value.
    boost::asio::awaitable<std::expected<void, T>> send(T item) {
        auto state = state_;
        std::size_t queued = 0;
        for (;;) {
            const Push step = state->push_some(std::addressof(item), 1, queued);
            if (step == Push::Queued) co_return std::expected<void, T>{};
            if (step == Push::Failed) co_return std::unexpected<T>(std::move(item));
            detail::ParkedSender<T> parked(*state);
            co_await state->writable.wait();
        }
    }

    // Queues every item in order, waiting while the queue is full; room freed in the middle
    // of the batch is used at once, one lock per chunk that fits. On failure (the receiver
    // is gone) the items not yet queued come back, in order.
    boost::asio::awaitable<std::expected<void, std::vector<T>>> send_batch(std::vector<T> items) {
        const bool sent = co_await send_batch_from(items);
        if (!sent) co_return std::unexpected<std::vector<T>>(std::move(items));
        co_return std::expected<void, std::vector<T>>{};
    }

    // As send_batch, but the items stay the caller's vector: on success it is left empty
    // with its capacity, ready for the next batch; on failure (false) it holds the items not
    // yet queued, in order. The vector must outlive the wait.
    boost::asio::awaitable<bool> send_batch_from(std::vector<T>& items) {
        auto state = state_;
        std::size_t next = 0;
        while (next < items.size()) {
            const Push step = state->push_some(items.data(), items.size(), next);
            if (step == Push::Failed) {
                items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(next));
                co_return false;
            }
            if (step == Push::Park) {
                detail::ParkedSender<T> parked(*state);
                co_await state->writable.wait();
            }
        }
        items.clear();
        co_return true;
    }

    // Queues the item only when there is room now; otherwise (full, the receiver gone, or no
    // channel behind this sender) it comes back.
    std::expected<void, T> try_send(T item) {
        if (!state_) return std::unexpected<T>(std::move(item));
        bool wake = false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive || state_->room() == 0)
                return std::unexpected<T>(std::move(item));
            state_->push(std::move(item));
            wake = state_->take_receiver_wake();
        }
        if (wake) state_->readable.notify();
        return {};
    }

    // Waits until the queue has room or the receiving end is gone, queueing nothing:
    // a wait that can be raced against other non-consuming waits.
    boost::asio::awaitable<void> wait_writable() {
        auto state = state_;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (!state->receiver_alive || state->room() > 0) break;
                ++state->senders_parked;
            }
            detail::ParkedSender<T> parked(*state);
            co_await state->writable.wait();
        }
        bool others = false;
        {
            std::lock_guard lock(state->mutex);
            others = state->senders_waiting();
        }
        if (others) state->writable.notify();  // the wake may have been meant for them too
    }

    // True once the receiving end has been dropped, and for a sender without a channel.
    [[nodiscard]] bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }
    [[nodiscard]] explicit operator bool() const { return state_ != nullptr; }

  private:
    using Push = typename detail::ChannelState<T>::Push;

    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
  public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { reset(); }

    // Drops the receiving end now: queued items are discarded and every send fails.
    void reset() {
        if (!state_) return;
        bool wake = false;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            for (auto& slot : state_->slots) slot.reset();
            state_->size = 0;
            wake = state_->senders_waiting();
        }
        if (wake) state_->writable.notify();
        state_.reset();
    }

    // The next item without waiting; none when the queue is empty (or closed).
    std::optional<T> try_recv() {
        std::optional<T> item;
        bool wake = false;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->size == 0) return std::nullopt;
            item.emplace(state_->pop());
            wake = state_->senders_waiting();
        }
        if (wake) state_->writable.notify();
        return item;
    }

    // Moves up to `max` queued items to the back of `out` without waiting; how many.
    std::size_t try_recv_batch(std::vector<T>& out, std::size_t max) {
        std::size_t n = 0;
        bool wake = false;
        {
            std::lock_guard lock(state_->mutex);
            n = std::min(max, state_->size);
            for (std::size_t i = 0; i < n; ++i) out.push_back(state_->pop());
            wake = n > 0 && state_->senders_waiting();
        }
        if (wake) state_->writable.notify();
        return n;
    }

    // True when every sender is gone and every queued item has been received.
    [[nodiscard]] bool is_finished() const {
        std::lock_guard lock(state_->mutex);
        return state_->size == 0 && state_->senders == 0;
    }

    // A glance for whoever must know what the other side is doing (a test that waits for a
    // sender to park on a full queue): the items queued, and the sends waiting for room.
    [[nodiscard]] std::size_t queued() const {
        std::lock_guard lock(state_->mutex);
        return state_->size;
    }
    [[nodiscard]] std::size_t parked_senders() const {
        std::lock_guard lock(state_->mutex);
        return state_->senders_parked;
    }

    // The next item, waiting for one; none once the channel is closed and drained.
    boost::asio::awaitable<std::optional<T>> recv() {
        auto state = state_;
        for (;;) {
            if (auto item = try_recv()) co_return item;
            if (!park_if_empty()) {
                if (is_finished()) co_return std::nullopt;
                continue;
            }
            co_await state->readable.wait();
        }
    }

    // Waits for at least one item, then moves up to `max` queued items (at least one) to
    // the back of `out` under one lock. How many; 0 once the channel is closed and drained.
    boost::asio::awaitable<std::size_t> recv_batch(std::vector<T>& out, std::size_t max) {
        auto state = state_;
        if (max == 0) max = 1;
        for (;;) {
            if (std::size_t n = try_recv_batch(out, max)) co_return n;
            if (!park_if_empty()) {
                if (is_finished()) co_return 0;
                continue;
            }
            co_await state->readable.wait();
        }
    }

    // Waits until an item is queued or the channel has finished, without taking anything.
    boost::asio::awaitable<void> wait_ready() {
        auto state = state_;
        for (;;) {
            if (!park_if_empty()) co_return;
            co_await state->readable.wait();
        }
    }

    [[nodiscard]] explicit operator bool() const { return state_ != nullptr; }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    // Marks the receiver parked when there is nothing to take and a sender remains; false
    // (not parked) when an item is queued or every sender is gone. A wait abandoned after
    // this leaves the mark behind, which costs at most one needless wake.
    bool park_if_empty() {
        std::lock_guard lock(state_->mutex);
        if (state_->size > 0 || state_->senders == 0) return false;
        state_->receiver_parked = true;
        return true;
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tarnwick
