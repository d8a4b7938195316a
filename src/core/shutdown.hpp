#pragma once

// The watched boolean of a feed run (`feed_shutdown`): one sending end kept by the run,
// any number of receivers. A receiver reads the value, waits for the next change and
// learns when the sending end has gone.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/wake.hpp"

namespace tarnwick {

namespace detail {

struct WatchState {
    std::mutex mutex;
    bool value = false;
    std::uint64_t version = 0;
    bool sender_alive = true;
    std::size_t receivers = 0;
    std::vector<std::weak_ptr<WakeToken>> tokens;

    void wake_all() {
        std::vector<std::shared_ptr<WakeToken>> live;
        {
            std::lock_guard lock(mutex);
            std::erase_if(tokens, [](const auto& t) { return t.expired(); });
            for (auto& t : tokens)
                if (auto p = t.lock()) live.push_back(std::move(p));
        }
        for (auto& t : live) t->notify();
    }
};

}  // namespace detail

class ShutdownSender;
class ShutdownReceiver;
std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_signal();

class ShutdownReceiver {
public:
    ShutdownReceiver() = default;
    ShutdownReceiver(const ShutdownReceiver& other) : state_(other.state_) { attach(other.seen_); }
    ShutdownReceiver(ShutdownReceiver&& other) noexcept
        : state_(std::move(other.state_)), token_(std::move(other.token_)), seen_(other.seen_) {}
    ShutdownReceiver& operator=(ShutdownReceiver other) noexcept {
        std::swap(state_, other.state_);
        std::swap(token_, other.token_);
        std::swap(seen_, other.seen_);
        return *this;
    }
    ~ShutdownReceiver() {
        if (state_ && token_) {
            std::lock_guard lock(state_->mutex);
            --state_->receivers;
        }
    }

    // The current value.
    [[nodiscard]] bool borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // Waits for the next change of the value; true when it changed, false when the
    // sending end went away without a change this receiver has not seen.
    boost::asio::awaitable<bool> changed() {
        auto state = state_;
        auto token = token_;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (state->version != seen_) {
                    seen_ = state->version;
                    co_return true;
                }
                if (!state->sender_alive) co_return false;
            }
            co_await token->wait();
        }
    }

    // True when `changed()` would end at once: a change this receiver has not seen yet, or
    // the sending end gone. Takes nothing, so a wait can look before it races.
    [[nodiscard]] bool change_pending() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_ || !state_->sender_alive;
    }

    // Waits until the value is true or the sending end has gone.
    boost::asio::awaitable<void> wait_for_shutdown() {
        auto state = state_;
        auto token = token_;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (state->value || !state->sender_alive) co_return;
            }
            co_await token->wait();
        }
    }

    // True when the value is true or the sending end has gone: the run is over.
    [[nodiscard]] bool is_shutdown() const {
        std::lock_guard lock(state_->mutex);
        return state_->value || !state_->sender_alive;
    }

private:
    friend class ShutdownSender;
    friend std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_signal();
    explicit ShutdownReceiver(std::shared_ptr<detail::WatchState> state)
        : state_(std::move(state)) {
        attach(0);
    }
    void attach(std::uint64_t seen) {
        if (!state_) return;
        token_ = std::make_shared<WakeToken>();
        seen_ = seen;
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        state_->tokens.push_back(token_);
    }

    std::shared_ptr<detail::WatchState> state_;
    std::shared_ptr<WakeToken> token_;
    std::uint64_t seen_ = 0;
};

class ShutdownSender {
public:
    ShutdownSender() = default;
    ShutdownSender(ShutdownSender&&) noexcept = default;
    ShutdownSender& operator=(ShutdownSender&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~ShutdownSender() { reset(); }

    // Sets the value and wakes every receiver.
    void send(bool value) {
        {
            std::lock_guard lock(state_->mutex);
            state_->value = value;
            ++state_->version;
        }
        state_->wake_all();
    }
    [[nodiscard]] std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }
    [[nodiscard]] ShutdownReceiver subscribe() const {
        ShutdownReceiver rx(state_);
        std::lock_guard lock(state_->mutex);
        rx.seen_ = state_->version;
        return rx;
    }
    // Drops the sending end: receivers see it gone.
    void reset() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_alive = false;
        }
        state_->wake_all();
        state_.reset();
    }

private:
    friend std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_signal();
    explicit ShutdownSender(std::shared_ptr<detail::WatchState> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::WatchState> state_;
};

// A new signal, value false, with its sending end and a first receiver.
inline std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_signal() {
    auto state = std::make_shared<detail::WatchState>();
    ShutdownSender tx(state);
    ShutdownReceiver rx(state);
    return {std::move(tx), std::move(rx)};
}

}  // namespace tarnwick
