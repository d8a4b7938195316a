#include "relay/ws_client.hpp"

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/runtime.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "market/decode.hpp"
#include "relay/control_words.hpp"
#include "relay/dispatch.hpp"
#include "relay/url_redact.hpp"
#include "relay/websocket.hpp"
#include "relay/ws_text.hpp"

namespace tarnwick {

namespace asio = boost::asio;

namespace {

void handle_text_log(const std::string& text, const std::optional<WsTextFields>& fields) {
    if (fields->type == kStatusType) {
        TW_DEBUG(log_target::kWsClient, "L2 WS status message: {}", text);
    } else {
        TW_DEBUG(log_target::kWsClient, "L2 WS unknown text message: {}", text);
    }
}

// Text handling: "Ping" gets the pong text, "Status" is logged, other JSON is logged as
// unknown, and a text that is not JSON is dropped.
asio::awaitable<void> handle_text(WsConnection* connection, std::string text) {
    auto fields = scan_ws_text(text);
    if (!fields) co_return;
    if (fields->type == kPingType) {
        auto sent = co_await connection->send_text(ws_pong_text());
        (void)sent;  // a failed pong is ignored; the read side will see the trouble
        co_return;
    }
    handle_text_log(text, fields);
}

// Decodes one binary message into the connection's batch; a frame that does not decode is
// dropped and leaves the sequence number alone.
void handle_frame(std::string_view frame, std::uint64_t& last_seq, DispatchBatch& batch) {
    auto envelope = decode_l2_envelope(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()));
    if (!envelope) {
        TW_DEBUG(log_target::kWsClient, "Failed to decode msgpack L2 message: {}",
                 envelope.error().message());
        return;
    }
    check_ws_seq_gap(envelope->seq, last_seq);
    dispatch_l2_message(std::move(envelope->body), batch);
}

enum class LiveEnd { Lost, Shutdown, ReceiverGone };

// The connection loop of one subscribed connection. Every message already read is taken
// at once; their items go to the channels in one batch per channel, handed over before
// anything else is done (a text handled, the connection left) and before the next wait.
asio::awaitable<LiveEnd> run_connection(WsConnection* connection, const std::string* symbol,
                                        RelaySenders* senders, ShutdownReceiver* shutdown,
                                        std::chrono::steady_clock::duration read_timeout) {
    std::uint64_t last_seq = 0;
    DispatchBatch batch;
    std::vector<WsMessage> ready;
    for (;;) {
        auto waited = co_await wait_for_message(connection->messages(), *shutdown, read_timeout);
        if (waited.outcome == WsWait::Shutdown) {
            TW_INFO(log_target::kWsClient, "L2 WS task: shutdown signal for {}, closing", *symbol);
            co_return LiveEnd::Shutdown;
        }
        if (waited.outcome == WsWait::Timeout) continue;  // a quiet relay is not a failure
        ready.clear();
        ready.push_back(std::move(waited.message));
        connection->messages().try_recv_batch(ready, WS_READ_AHEAD);
        std::optional<LiveEnd> end;
        for (auto& message : ready) {
            if (message.kind == WsMessageKind::Binary) {
                handle_frame(message.data(), last_seq, batch);
                message = WsMessage{};  // its read-ahead share goes back at once
                continue;
            }
            if (!batch.empty() && co_await flush_dispatch(batch, *senders)) {
                end = LiveEnd::ReceiverGone;
                break;
            }
            if (message.kind == WsMessageKind::Text) {
                co_await handle_text(connection, std::move(message.payload));
                continue;
            }
            if (message.kind == WsMessageKind::Failed)
                TW_ERROR(log_target::kWsClient, "L2 WS error: {}", message.payload);
            end = LiveEnd::Lost;  // the relay's Close, or the end of the stream
            break;
        }
        ready.clear();
        if (!end && !batch.empty() && co_await flush_dispatch(batch, *senders))
            end = LiveEnd::ReceiverGone;
        if (end == LiveEnd::ReceiverGone)
            TW_DEBUG(log_target::kWsClient, "Receiver dropped, closing WS");
        if (end) co_return *end;
    }
}

}  // namespace

std::string append_api_key(std::string_view url, const std::optional<std::string>& api_key) {
    std::string out(url);
    if (!api_key) return out;
    out += url.find('?') == std::string_view::npos ? '?' : '&';
    out += kApiKeyKey;
    out += '=';
    out += *api_key;
    return out;
}

asio::awaitable<void> ws_relay_task(std::string url, std::string shown_url, std::string symbol,
                                    bool luld_enabled, ConnectedFlag connected,
                                    RelaySenders senders, ShutdownReceiver shutdown,
                                    WsRelayTimings timings) {
    for (;;) {
        if (shutdown.borrow()) {
            TW_INFO(log_target::kWsClient, "L2 WS task: shutdown before connect for {}", symbol);
            co_return;
        }

        auto attempt = co_await ws_connect_unless_shutdown(url, shutdown);
        if (!attempt) {
            TW_INFO(log_target::kWsClient, "L2 WS task: shutdown during connect for {}", symbol);
            co_return;
        }
        if (*attempt) {
            WsConnectionPtr connection = std::move(**attempt);
            auto subscribed =
                co_await connection->send_text(ws_action_text(kSubscribeAction, symbol));
            if (!subscribed) {
                TW_WARN(log_target::kWsClient, "L2 WS subscribe send failed: {}",
                        subscribed.error().message());
                bool ended = co_await wait_unless_shutdown(timings.reconnect_delay, shutdown,
                                                           ShutdownCheck::ValueFirst);
                if (ended) co_return;
                continue;
            }
            if (luld_enabled) {
                auto sent =
                    co_await connection->send_text(ws_action_text(kSubscribeLuldAction, symbol));
                if (!sent)
                    TW_WARN(log_target::kWsClient, "L2 WS LULD subscribe send failed: {}",
                            sent.error().message());
            }
            connected->store(true);
            TW_INFO(log_target::kWsClient, "{} WS connected, subscribed to {}{}", "L2", symbol,
                    luld_enabled ? " (with LULD)" : "");

            auto end = co_await run_connection(connection.get(), &symbol, &senders, &shutdown,
                                               timings.turn);
            if (end != LiveEnd::Lost) {
                co_await connection->send_close();
                connected->store(false);
                co_return;
            }
            connected->store(false);
        } else {
            TW_WARN(log_target::kWsClient, "L2 WS connect failed ({}): {}", shown_url,
                    attempt->error().message());
        }

        TW_INFO(log_target::kWsClient, "L2 WS disconnected for {}, reconnecting in {}...", symbol,
                delay_text(timings.reconnect_delay));
        bool ended = co_await wait_unless_shutdown(timings.reconnect_delay, shutdown,
                                                   ShutdownCheck::ValueFirst);
        if (ended) co_return;
    }
}

RelayChannels spawn_ws_relay_client(std::string remote_url, std::string symbol,
                                    std::optional<std::string> api_key, bool luld_enabled,
                                    ShutdownReceiver shutdown) {
    auto set = make_relay_channels();
    std::string url = append_api_key(remote_url, api_key);
    // Redacting the relay URL rather than the connection URL keeps every piece of a key
    // that holds "&" out of the log.
    std::string shown_url = redact_api_key(remote_url);
    spawn(ws_relay_task(std::move(url), std::move(shown_url), std::move(symbol), luld_enabled,
                        set.channels.connected, std::move(set.senders), std::move(shutdown)));
    return std::move(set.channels);
}

}  // namespace tarnwick
