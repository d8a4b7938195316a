#pragma once

// The waits of the feed's tasks, each also watching the feed's shutdown signal. Only
// non-consuming waits are raced; the item or the send is taken afterwards.

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/channel.hpp"
#include "core/shutdown.hpp"
#include "tws/client.hpp"

namespace tarnwick::ibkr_detail {

enum class SendOutcome { Sent, ReceiverGone, Stopped };

// Sends `item`, waiting while the channel is full; stops waiting when the feed stops.
template <class T>
boost::asio::awaitable<SendOutcome> send_or_stop(Sender<T>& tx, T item,
                                                 ShutdownReceiver& shutdown) {
    using namespace boost::asio::experimental::awaitable_operators;
    for (;;) {
        if (shutdown.is_shutdown()) co_return SendOutcome::Stopped;
        auto sent = tx.try_send(std::move(item));
        if (sent) co_return SendOutcome::Sent;
        item = std::move(sent.error());
        if (tx.is_closed()) co_return SendOutcome::ReceiverGone;
        co_await (tx.wait_writable() || shutdown.wait_for_shutdown());
    }
}

struct NextItem {
    bool stopped = false;                       // the feed stopped first
    std::optional<tws::SubscriptionItem> item;  // none with !stopped: the stream ended
};

// The next item of a subscription, unless the feed stops first.
inline boost::asio::awaitable<NextItem> next_or_stop(tws::Subscription& sub,
                                                     ShutdownReceiver& shutdown) {
    using namespace boost::asio::experimental::awaitable_operators;
    for (;;) {
        if (shutdown.is_shutdown()) co_return NextItem{true, std::nullopt};
        if (auto item = sub.try_next()) co_return NextItem{false, std::move(item)};
        if (sub.ended()) co_return NextItem{false, std::nullopt};
        co_await (sub.wait_ready() || shutdown.wait_for_shutdown());
    }
}

}  // namespace tarnwick::ibkr_detail
