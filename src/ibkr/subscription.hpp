#pragma once

// The course every subscription task of the feed takes once its request is made: the
// failure or the active line, then item after item until the stream ends, the forwarder
// goes or the feed stops, and the release. The tasks differ only in their request, their
// lines and what they make of an item.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/shutdown.hpp"
#include "feed/channels.hpp"
#include "ibkr/waits.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "tws/client.hpp"

namespace tarnwick::ibkr_detail {

// A task's own lines; each takes the symbol first.
struct SubscriptionLines {
    std::string_view failed;  // then the error's display text
    std::string_view active;
    std::string_view ended;
};

// What a task makes of an item: the value it sends, and its line should the forwarder be
// gone.
template <class T>
struct ToSend {
    T item;
    std::string_view receiver_gone;
};

// Serves `requested` to its end. `take(symbol, item)` turns an item into what to send, or
// into nothing (it logs what it skips). A `connected` flag, when given, turns false when
// the request fails or the stream ends; a feed stop leaves it to the release task.
template <class T, class Take>
boost::asio::awaitable<void> serve_subscription(Result<tws::Subscription> requested,
                                                SubscriptionLines lines, Take take,
                                                std::string symbol, Sender<T> tx,
                                                ConnectedFlag connected,
                                                ShutdownReceiver shutdown) {
    if (!requested) {
        TW_ERROR(log_target::kIbkr, fmt::runtime(lines.failed), symbol,
                 requested.error().message());
        if (connected) connected->store(false, std::memory_order_relaxed);
        co_return;
    }
    tws::Subscription sub = std::move(*requested);
    TW_INFO(log_target::kIbkr, fmt::runtime(lines.active), symbol);
    for (;;) {
        NextItem next = co_await next_or_stop(sub, shutdown);
        if (next.stopped) {
            sub.release();  // cancels at the gateway; the flag is the release task's now
            co_return;
        }
        if (!next.item) break;
        std::optional<ToSend<T>> out = take(symbol, *next.item);
        if (!out) continue;
        SendOutcome sent = co_await send_or_stop(tx, std::move(out->item), shutdown);
        if (sent == SendOutcome::Stopped) {
            sub.release();
            co_return;
        }
        if (sent == SendOutcome::ReceiverGone) {
            TW_DEBUG(log_target::kIbkr, fmt::runtime(out->receiver_gone), symbol);
            break;
        }
    }
    TW_WARN(log_target::kIbkr, fmt::runtime(lines.ended), symbol);
    if (connected) connected->store(false, std::memory_order_relaxed);
    sub.release();
}

}  // namespace tarnwick::ibkr_detail
