#include "relay/quic_client.hpp"

#include <array>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "core/socket_address.hpp"
#include "core/utf8.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "market/decode.hpp"
#include "relay/control_words.hpp"
#include "relay/dispatch.hpp"
#include "relay/quic_config.hpp"
#include "relay/quic_url.hpp"

namespace tarnwick {

namespace {

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::size_t kInitialReplyBuffer = 256;

std::string json_line(std::string_view first_key, std::string_view first_value,
                      std::string_view second_key, std::string_view second_value) {
    nlohmann::ordered_json j;
    j[std::string(first_key)] = first_value;
    j[std::string(second_key)] = second_value;
    // Invalid UTF-8 in a key or symbol is replaced rather than thrown on.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string subscribe_line(std::string_view action, const std::string& symbol) {
    return json_line(kActionKey, action, kSymbolKey, symbol);
}

bool is_auth_ok(const std::string& reply) {
    return reply.find(kAuthOkToken) != std::string::npos;
}

// Decodes one frame and appends its items to the batch; a frame that does not decode is
// dropped with a DEBUG line and leaves `last_seq` unchanged.
void decode_frame(std::span<const std::uint8_t> frame, const char* failure_text,
                  std::uint64_t& last_seq, DispatchBatch& batch) {
    auto envelope = decode_l2_envelope(frame, kL2DepthLimit);
    if (!envelope) {
        TW_DEBUG(log_target::kQuicClient, "{}: {}", failure_text, envelope.error().message());
        return;
    }
    check_quic_seq_gap(envelope->seq, last_seq);
    dispatch_l2_message(std::move(envelope->body), batch);
}

// The one relay-opened stream whose frame (a 4-byte big-endian length N, then N bytes)
// is being read. Reading it is one step of the loop: nothing else is taken until the
// frame is done, so frames keep the relay's order, and datagrams wait in the QUIC layer's
// bounded queue meanwhile. A full queue gives up its oldest, so the relay's latest state
// still follows the frame and the seq-gap check reports the hole at the first datagram
// after it. It is read without waiting only so that the shutdown signal still ends a
// frame that a relay is slow to send, or never sends.
struct PendingStream {
    quic::RecvStream stream;
    std::array<std::uint8_t, 4> prefix{};
    std::size_t prefix_read = 0;
    bool length_known = false;
    std::vector<std::uint8_t> payload;  // exactly N bytes once the length is known
    std::size_t payload_read = 0;
};

enum class StreamStep { Waiting, Dropped, Frame };

// Takes what the stream has buffered; Frame once the payload is complete.
StreamStep advance_stream(PendingStream& p) {
    auto read_into = [&](std::span<std::uint8_t> out, std::size_t& done) {
        while (done < out.size()) {
            auto n = p.stream.try_read_some(out.subspan(done));
            if (!n) return StreamStep::Waiting;
            // A failed read or an early end drops the frame without a log line.
            if (!*n || **n == 0) return StreamStep::Dropped;
            done += **n;
        }
        return StreamStep::Frame;
    };
    if (!p.length_known) {
        if (auto step = read_into(p.prefix, p.prefix_read); step != StreamStep::Frame) return step;
        const std::uint32_t length = (std::uint32_t{p.prefix[0]} << 24) |
                                     (std::uint32_t{p.prefix[1]} << 16) |
                                     (std::uint32_t{p.prefix[2]} << 8) | std::uint32_t{p.prefix[3]};
        if (length > MAX_STREAM_FRAME_BYTES) {
            TW_WARN(log_target::kQuicClient, "QUIC reliable stream payload too large: {} bytes",
                    length);
            return StreamStep::Dropped;
        }
        p.payload.resize(length);
        p.length_known = true;
    }
    return read_into(p.payload, p.payload_read);
}

awaitable<void> wait_for_event(ShutdownReceiver* shutdown, quic::Connection conn) {
    co_await (shutdown->changed() || conn.wait_event());
}

awaitable<void> wait_for_stream_or_shutdown(ShutdownReceiver* shutdown, quic::RecvStream stream) {
    co_await (shutdown->changed() || stream.wait_readable());
}

awaitable<void> wait_for_handshake_or_shutdown(ShutdownReceiver* shutdown, quic::Connection conn) {
    co_await (shutdown->changed() || conn.handshake());
}

// The receive loop: each turn checks the shutdown signal, then the stream frame being
// read (if any), then datagrams, then newly opened streams. A stream frame once begun is
// read to its end before anything else but the signal.
awaitable<Result<void>> receive_loop(quic::Connection conn, const std::string& symbol,
                                     ShutdownReceiver& shutdown, RelaySenders& senders) {
    std::uint64_t last_seq = 0;
    quic::DatagramBatch datagrams;  // bounded by the QUIC layer's queue
    DispatchBatch items;
    std::optional<PendingStream> pending;
    for (;;) {
        if (shutdown.is_shutdown()) {
            TW_INFO(log_target::kQuicClient, "L2 QUIC: shutdown signal for {}", symbol);
            conn.close(0, "shutdown");
            co_return Result<void>{};
        }
        if (pending) {
            // Also when the connection has ended meanwhile: a frame whose bytes are all
            // here is dispatched before the datagram branch reports the end.
            const StreamStep step = advance_stream(*pending);
            if (step == StreamStep::Waiting) {
                co_await wait_for_stream_or_shutdown(&shutdown, pending->stream);
                continue;
            }
            std::vector<std::uint8_t> payload = std::move(pending->payload);
            pending.reset();  // released after its one frame, whatever happened
            if (step == StreamStep::Frame) {
                decode_frame(payload, "Failed to decode QUIC stream payload", last_seq, items);
                const bool gone = co_await flush_dispatch(items, senders);
                if (gone) co_return Result<void>{};
            }
            continue;
        }
        if (auto batch = conn.try_read_datagrams(datagrams)) {
            if (!*batch) {
                TW_ERROR(log_target::kQuicClient, "QUIC datagram read error: {}",
                         batch->error().message());
                co_return fail(
                    fmt::format("QUIC datagram read error: {}", batch->error().message()));
            }
            // Every frame already here is decoded, then each channel gets one hand-off.
            for (std::size_t i = 0; i < datagrams.size(); ++i)
                decode_frame(datagrams[i], "Failed to decode QUIC datagram", last_seq, items);
            const bool gone = co_await flush_dispatch(items, senders);
            if (gone) co_return Result<void>{};
            continue;
        }
        if (auto stream = conn.try_accept_uni_stream()) {
            if (!*stream) {
                TW_ERROR(log_target::kQuicClient, "QUIC uni stream accept error: {}",
                         stream->error().message());
                co_return fail(
                    fmt::format("QUIC uni stream accept error: {}", stream->error().message()));
            }
            pending.emplace();
            pending->stream = std::move(**stream);
            continue;
        }
        co_await wait_for_event(&shutdown, conn);
    }
}

}  // namespace

std::string quic_auth_line(const std::optional<std::string>& api_key) {
    return json_line(kActionKey, kAuthAction, kApiKeyKey, api_key.value_or(std::string()));
}

awaitable<Result<std::string>> read_response_line(quic::RecvStream& stream) {
    std::vector<std::uint8_t> line;
    line.reserve(kInitialReplyBuffer);
    for (;;) {
        std::uint8_t byte = 0;
        auto n = co_await stream.read_some(std::span<std::uint8_t>(&byte, 1));
        if (!n) co_return fail(fmt::format("read_line failed: {}", n.error().message()));
        if (*n == 0) co_return fail("read_line failed: stream finished early");
        if (byte == '\n') {
            if (auto fault = utf8::first_fault(line)) co_return fail(utf8::describe(*fault));
            co_return std::string(line.begin(), line.end());
        }
        line.push_back(byte);
        if (line.size() > MAX_RESPONSE_LINE_BYTES) co_return fail("Response too large");
    }
}

awaitable<Result<void>> quic_relay_connection(const std::string& quic_url,
                                              const std::string& symbol,
                                              const std::optional<std::string>& api_key,
                                              bool luld_enabled, ShutdownReceiver& shutdown,
                                              RelaySenders& senders,
                                              const ConnectedFlag& connected) {
    // A feed stop during the name lookup ends the attempt as one during the handshake does.
    auto looked_up = co_await parse_quic_url_unless_shutdown(quic_url, shutdown);
    if (!looked_up) co_return Result<void>{};
    auto& target = *looked_up;
    if (!target) co_return fail(std::move(target.error()));
    auto config = build_quic_client_config(RELAY_ALPN);
    if (!config) co_return fail(std::move(config.error()));
    auto endpoint = open_quic_endpoint(std::move(*config));
    if (!endpoint) co_return fail(std::move(endpoint.error()));
    auto conn = endpoint->connect(target->address, target->server_name);
    if (!conn) co_return fail(std::move(conn.error()));

    // Shutdown first, then the handshake, each time the attempt wakes.
    for (;;) {
        if (shutdown.is_shutdown()) co_return Result<void>{};
        if (conn->handshake_complete()) break;
        if (conn->is_closed()) {
            auto failed = co_await conn->handshake();
            if (!failed) co_return fail(std::move(failed.error()));
            break;
        }
        co_await wait_for_handshake_or_shutdown(&shutdown, *conn);
    }
    TW_INFO(log_target::kQuicClient, "L2 QUIC: connected to {}",
            socket_address_text(target->address));

    auto control = co_await conn->open_bidi_stream();
    if (!control) co_return fail(std::move(control.error()));
    auto wrote = co_await control->send.write_all(quic_auth_line(api_key));
    if (!wrote) co_return fail(std::move(wrote.error()));
    auto reply = co_await read_response_line(control->recv);
    if (!reply) co_return fail(std::move(reply.error()));
    if (!is_auth_ok(*reply)) co_return fail(fmt::format("QUIC auth failed: {}", *reply));

    wrote = co_await control->send.write_all(subscribe_line(kSubscribeAction, symbol));
    if (!wrote) co_return fail(std::move(wrote.error()));
    if (luld_enabled) {
        wrote = co_await control->send.write_all(subscribe_line(kSubscribeLuldAction, symbol));
        if (!wrote) co_return fail(std::move(wrote.error()));
    }
    connected->store(true);
    TW_INFO(log_target::kQuicClient, "{} QUIC: authenticated and subscribed to {}{}", "L2", symbol,
            luld_enabled ? " (with LULD)" : "");

    co_return co_await receive_loop(*conn, symbol, shutdown, senders);
}

awaitable<void> quic_relay_task(std::string quic_url, std::string symbol,
                                std::optional<std::string> api_key, bool luld_enabled,
                                ShutdownReceiver shutdown, RelaySenders senders,
                                ConnectedFlag connected, QuicRelayTimings timings) {
    for (;;) {
        if (shutdown.is_shutdown()) {
            TW_INFO(log_target::kQuicClient, "L2 QUIC task: shutdown before connect for {}",
                    symbol);
            co_return;
        }
        auto attempt = co_await quic_relay_connection(quic_url, symbol, api_key, luld_enabled,
                                                      shutdown, senders, connected);
        if (!attempt)
            TW_WARN(log_target::kQuicClient, "L2 QUIC connection error for {}: {}", symbol,
                    attempt.error().message());
        else
            TW_INFO(log_target::kQuicClient, "L2 QUIC: clean disconnect for {}", symbol);
        connected->store(false);
        if (shutdown.is_shutdown()) co_return;
        TW_INFO(log_target::kQuicClient, "L2 QUIC disconnected for {}, reconnecting in {}...",
                symbol, delay_text(timings.reconnect_delay));
        // Any change of the signal ends the task here, without reading it.
        const bool ends = co_await wait_unless_shutdown(timings.reconnect_delay, shutdown,
                                                        ShutdownCheck::AnyChangeRandomOrder);
        if (ends) co_return;
    }
}

RelayChannels spawn_quic_relay_client(std::string quic_url, std::string symbol,
                                      std::optional<std::string> api_key, bool luld_enabled,
                                      ShutdownReceiver shutdown, QuicRelayTimings timings) {
    auto set = make_relay_channels();
    spawn(quic_relay_task(std::move(quic_url), std::move(symbol), std::move(api_key), luld_enabled,
                          std::move(shutdown), std::move(set.senders), set.channels.connected,
                          timings));
    return std::move(set.channels);
}

}  // namespace tarnwick
