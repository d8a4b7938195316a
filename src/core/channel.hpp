#pragma once

// Bounded multi-producer, single-consumer item channel.
//
// - A send waits while the queue is full; no item is ever dropped by the channel.
// - Sender is copyable; when the last copy goes the channel closes, and the receiver
//   still drains every queued item before it sees the end.
// - Receiver is move-only; when it goes, every send (a waiting one included) fails and
//   hands its item back.
//
// Asio's own channels cannot serve: their close() discards queued items and does not
// wake a blocked sender.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/wake.hpp"

namespace tarnwick {

namespace detail {

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : slots(cap == 0 ? 1 : cap) {}

    std::mutex mutex;
    std::vector<std::optional<T>> slots;  // ring buffer, fixed at the capacity
    std::size_t head = 0;
    std::size_t size = 0;
    std::size_t senders = 1;
    bool receiver_alive = true;
    WakeToken readable;  // items queued or last sender gone
    WakeToken writable;  // room freed or receiver gone

    [[nodiscard]] std::size_t capacity() const { return slots.size(); }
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
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->readable.notify();
        state_.reset();
    }

    // Queues the item, waiting while the queue is full. On failure (the receiver is gone)
    // the item comes back as the unexpected value.
    boost::asio::awaitable<std::expected<void, T>> send(T item) {
        auto state = state_;
        for (;;) {
            bool queued = false;
            bool room_left = false;
            {
                std::lock_guard lock(state->mutex);
                if (!state->receiver_alive) {
                    state->writable.notify();  // pass the wake on to other blocked senders
                    co_return std::unexpected<T>(std::move(item));
                }
                if (state->size < state->capacity()) {
                    std::size_t tail = (state->head + state->size) % state->capacity();
                    state->slots[tail].emplace(std::move(item));
                    ++state->size;
                    queued = true;
                    room_left = state->size < state->capacity();
                }
            }
            if (queued) {
                state->readable.notify();
                if (room_left) state->writable.notify();
                co_return std::expected<void, T>{};
            }
            co_await state->writable.wait();
        }
    }

    // Queues the item only when there is room now.
    std::expected<void, T> try_send(T item) {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive || state_->size == state_->capacity())
                return std::unexpected<T>(std::move(item));
            std::size_t tail = (state_->head + state_->size) % state_->capacity();
            state_->slots[tail].emplace(std::move(item));
            ++state_->size;
        }
        state_->readable.notify();
        return {};
    }

    // Waits until the queue has room or the receiving end is gone, queueing nothing:
    // a wait that can be raced against other non-consuming waits.
    boost::asio::awaitable<void> wait_writable() {
        auto state = state_;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (!state->receiver_alive || state->size < state->capacity()) break;
            }
            co_await state->writable.wait();
        }
        state->writable.notify();  // the wake may have been meant for another sender too
    }

    // True once the receiving end has been dropped.
    [[nodiscard]] bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }
    [[nodiscard]] explicit operator bool() const { return state_ != nullptr; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
};

enum class RecvStatus { Item, Closed, Timeout };

template <class T>
struct TimedRecv {
    RecvStatus status;
    std::optional<T> item;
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
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            for (auto& slot : state_->slots) slot.reset();
            state_->size = 0;
        }
        state_->writable.notify();
        state_.reset();
    }

    // The next item without waiting; none when the queue is empty (or closed).
    std::optional<T> try_recv() {
        std::optional<T> item;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->size == 0) return std::nullopt;
            item = std::move(state_->slots[state_->head]);
            state_->slots[state_->head].reset();
            state_->head = (state_->head + 1) % state_->capacity();
            --state_->size;
        }
        state_->writable.notify();
        return item;
    }

    // True when every sender is gone and every queued item has been received.
    [[nodiscard]] bool is_finished() const {
        std::lock_guard lock(state_->mutex);
        return state_->size == 0 && state_->senders == 0;
    }

    // The next item, waiting for one; none once the channel is closed and drained.
    boost::asio::awaitable<std::optional<T>> recv() {
        auto state = state_;
        for (;;) {
            if (auto item = try_recv()) co_return item;
            if (is_finished()) co_return std::nullopt;
            co_await state->readable.wait();
        }
    }

    // As recv(), but gives up after `timeout`. Must run on a strand (or a
    // single-threaded context): it races the wake-up against a timer.
    boost::asio::awaitable<TimedRecv<T>> recv_for(std::chrono::steady_clock::duration timeout) {
        using namespace boost::asio::experimental::awaitable_operators;
        auto state = state_;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        timer.expires_after(timeout);
        for (;;) {
            if (auto item = try_recv()) co_return TimedRecv<T>{RecvStatus::Item, std::move(item)};
            if (is_finished()) co_return TimedRecv<T>{RecvStatus::Closed, std::nullopt};
            if (timer.expiry() <= std::chrono::steady_clock::now())
                co_return TimedRecv<T>{RecvStatus::Timeout, std::nullopt};
            co_await (state->readable.wait() ||
                      timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
        }
    }

    // Waits until an item is queued or the channel has finished, without taking anything.
    boost::asio::awaitable<void> wait_ready() {
        auto state = state_;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (state->size > 0 || state->senders == 0) co_return;
            }
            co_await state->readable.wait();
        }
    }

    [[nodiscard]] explicit operator bool() const { return state_ != nullptr; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state)
        : state_(std::move(state)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tarnwick
