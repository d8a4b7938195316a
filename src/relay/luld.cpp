/*
 * Keeps a WebSocket connection to the relay's LULD feed while a shared show flag is set, and
 * forwards each band it reads into a bounded channel. spawn_luld_feed builds the keyed URL and a
 * redacted copy for the log, makes the channel, and starts luld_feed_task detached. That task
 * idles in turn-sized steps while the flag is off. Otherwise it connects, sends a subscribe line,
 * and hands the connection to run_luld_connection, which waits for messages, answers pings and
 * forwards bands through handle_luld_text. luld_active goes true only after a sent subscribe, and
 * false when the flag is off or a connection ends. The task stops on shutdown or when the band
 * receiver is gone.
 */
#include "relay/luld.hpp"

#include <utility>

#include "core/runtime.hpp"
#include "feed/channels.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "relay/control_words.hpp"
#include "relay/url_redact.hpp"
#include "relay/websocket.hpp"
#include "relay/ws_text.hpp"

namespace tarnwick {

namespace asio = boost::asio;

namespace {

enum class TextResult { Continue, ReceiverGone };

asio::awaitable<TextResult> handle_luld_text(WsConnection* connection, std::string text,
                                             Sender<LuldBand>* bands) {
    auto fields = scan_ws_text(text);
    // Texts that do not scan or carry no type are skipped, as are types other than Luld and Ping,
    // and a Luld text without data.
    if (!fields || !fields->type) co_return TextResult::Continue;
    if (*fields->type == kLuldType) {
        if (!fields->has_data) co_return TextResult::Continue;
        // Back-pressure: while the channel is full nothing more is read.
        auto sent = co_await bands->send(LuldBand{fields->limit_up, fields->limit_down});
        if (!sent) {
            TW_DEBUG(log_target::kLuld, "LULD receiver dropped");
            co_return TextResult::ReceiverGone;
        }
    } else if (*fields->type == kPingType) {
        // The pong goes out on the same connection before the next message is read.
        auto sent = co_await connection->send_text(ws_pong_text());
        (void)sent;  // ignored: the read side will see a broken connection
    }
    co_return TextResult::Continue;
}

// Left covers the flag going off, a close from the relay and a failed read. The caller only
// returns for Shutdown and ReceiverGone.
enum class LiveEnd { Left, Shutdown, ReceiverGone };

asio::awaitable<LiveEnd> run_luld_connection(WsConnection* connection, std::atomic<bool>* show_luld,
                                             Sender<LuldBand>* bands, ShutdownReceiver* shutdown,
                                             std::chrono::steady_clock::duration poll_interval) {
    for (;;) {
        // The flag is checked before every wait, so turning it off closes the connection within
        // about one poll interval even with no traffic.
        if (!show_luld->load()) {
            co_await connection->send_close();
            co_return LiveEnd::Left;
        }
        // The wait is bounded by poll_interval, so a Timeout just loops back to recheck the flag.
        auto waited = co_await wait_for_message(connection->messages(), *shutdown, poll_interval);
        if (waited.outcome == WsWait::Shutdown) {
            co_await connection->send_close();
            co_return LiveEnd::Shutdown;
        }
        if (waited.outcome == WsWait::Timeout) continue;
        WsMessage& message = waited.message;
        switch (message.kind) {
            case WsMessageKind::Text: {
                auto result =
                    co_await handle_luld_text(connection, std::move(message.payload), bands);
                if (result == TextResult::ReceiverGone) co_return LiveEnd::ReceiverGone;
                break;
            }
            // Binary messages are ignored.
            case WsMessageKind::Binary:
                break;
            case WsMessageKind::Closed:
                co_return LiveEnd::Left;
            case WsMessageKind::Failed:
                // For a failed read the payload holds the error text.
                TW_ERROR(log_target::kLuld, "LULD WS error: {}", message.payload);
                co_return LiveEnd::Left;
        }
    }
}

}  // namespace

std::string luld_url_from_relay_url(std::string_view relay_url) {
    // The relay's whole Level II path gives way to the LULD path; a URL of another layout
    // that still ends in the Level II path's last segment gets the LULD path's last one.
    constexpr std::string_view kL2Segment = kL2FeedPath.substr(kL2FeedPath.rfind('/'));
    constexpr std::string_view kLuldSegment = kLuldFeedPath.substr(kLuldFeedPath.rfind('/'));
    std::string_view stem = relay_url;
    std::string_view tail = kLuldFeedPath;
    if (stem.ends_with(kL2FeedPath)) {
        stem.remove_suffix(kL2FeedPath.size());
    } else if (stem.ends_with(kL2Segment)) {
        stem.remove_suffix(kL2Segment.size());
        tail = kLuldSegment;
    } else {
        while (stem.ends_with('/')) stem.remove_suffix(1);
    }
    std::string url(stem);
    url += tail;
    return url;
}

asio::awaitable<void> luld_feed_task(std::string url, std::string shown_url, std::string symbol,
                                     std::shared_ptr<std::atomic<bool>> luld_active,
                                     std::shared_ptr<std::atomic<bool>> show_luld,
                                     Sender<LuldBand> bands, ShutdownReceiver shutdown,
                                     LuldTimings timings) {
    for (;;) {
        // Shutdown is checked at the top of every pass, before either branch.
        if (shutdown.is_shutdown()) co_return;
        if (!show_luld->load()) {
            // With the flag off the feed reports itself inactive.
            luld_active->store(false);
            bool ended =
                co_await wait_unless_shutdown(timings.turn, shutdown, ShutdownCheck::ValueFirst);
            if (ended) co_return;
            continue;
        }

        // An empty result ends the task. Otherwise it holds either the connection or the connect
        // error.
        auto attempt = co_await ws_connect_unless_shutdown(url, shutdown);
        if (!attempt) co_return;
        if (*attempt) {
            WsConnectionPtr connection = std::move(**attempt);
            auto subscribed =
                co_await connection->send_text(ws_action_text(kSubscribeAction, symbol));
            // A failed subscribe leaves luld_active untouched. The connection is released at the
            // end of this pass, and the task retries after the reconnect delay.
            if (!subscribed) {
                TW_WARN(log_target::kLuld, "LULD WS subscribe send failed: {}",
                        subscribed.error().message());
                bool ended = co_await wait_unless_shutdown(timings.reconnect_delay, shutdown,
                                                           ShutdownCheck::ValueFirst);
                if (ended) co_return;
                continue;
            }
            luld_active->store(true);
            TW_INFO(log_target::kLuld, "LULD WS connected, subscribed to {}", symbol);

            auto end = co_await run_luld_connection(connection.get(), show_luld.get(), &bands,
                                                    &shutdown, timings.turn);
            if (end == LiveEnd::ReceiverGone) co_return;  // the flag keeps its value
            luld_active->store(false);
            if (end == LiveEnd::Shutdown) co_return;
        } else {
            TW_WARN(log_target::kLuld, "LULD WS connect failed ({}): {}", shown_url,
                    attempt->error().message());
        }

        // If the flag went off, the reconnect delay is skipped and the next pass goes straight to
        // the idle branch.
        if (!show_luld->load()) continue;
        TW_INFO(log_target::kLuld, "LULD WS disconnected, reconnecting in {}...",
                delay_text(timings.reconnect_delay));
        bool ended = co_await wait_unless_shutdown(timings.reconnect_delay, shutdown,
                                                   ShutdownCheck::ValueFirst);
        if (ended) co_return;
    }
}

Receiver<LuldBand> spawn_luld_feed(std::string luld_url, std::string symbol,
                                   std::shared_ptr<std::atomic<bool>> luld_active,
                                   std::shared_ptr<std::atomic<bool>> show_luld,
                                   std::optional<std::string> api_key, ShutdownReceiver shutdown) {
    std::string url = append_api_key(luld_url, api_key);
    // Redacting the URL before the key was added keeps every piece of a key that holds
    // "&" out of the log.
    std::string shown_url = redact_api_key(luld_url);
    // The capacity bounds how many bands can wait. Once it is full, send in handle_luld_text
    // suspends and the connection is not read.
    auto [bands_tx, bands_rx] = make_channel<LuldBand>(LULD_CHANNEL_CAPACITY);
    // The task runs with the default kLuldTimings.
    spawn(luld_feed_task(std::move(url), std::move(shown_url), std::move(symbol),
                         std::move(luld_active), std::move(show_luld), std::move(bands_tx),
                         std::move(shutdown)));
    return std::move(bands_rx);
}

}  // namespace tarnwick
