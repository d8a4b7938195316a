#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/shutdown.hpp"
#include "feed/channels.hpp"
#include "quic/quic.hpp"
#include "relay/reconnect.hpp"

namespace tarnwick {

inline constexpr std::chrono::seconds QUIC_RECONNECT_DELAY{3};
// Largest frame accepted on a unidirectional stream; 1,000,000 itself is accepted.
inline constexpr std::uint32_t MAX_STREAM_FRAME_BYTES = 1'000'000;
inline constexpr std::size_t MAX_RESPONSE_LINE_BYTES = 4096;

// The waits of the task; tests shorten them, the program keeps these values.
using QuicRelayTimings = RelayTimings;
inline constexpr QuicRelayTimings kQuicRelayTimings{.turn = {},
                                                    .reconnect_delay = QUIC_RECONNECT_DELAY};

// Starts the QUIC relay task detached and returns its channels at once; never fails.
RelayChannels spawn_quic_relay_client(std::string quic_url, std::string symbol,
                                      std::optional<std::string> api_key, bool luld_enabled,
                                      ShutdownReceiver shutdown,
                                      QuicRelayTimings timings = kQuicRelayTimings);

// {"action":"auth","api_key":"..."} and a line feed; the key JSON-escaped, "" without one.
[[nodiscard]] std::string quic_auth_line(const std::optional<std::string>& api_key);

// One reply line (without its line feed, nothing trimmed), read one byte at a time so
// that no byte behind the line feed is taken from the stream. Fails with "read_line
// failed: {}" when the stream fails or ends first, "Response too large" past
// MAX_RESPONSE_LINE_BYTES, or the UTF-8 decoder's error.
boost::asio::awaitable<Result<std::string>> read_response_line(quic::RecvStream& stream);

// The reconnect loop of one feed run; ends only through the shutdown signal.
boost::asio::awaitable<void> quic_relay_task(std::string quic_url, std::string symbol,
                                             std::optional<std::string> api_key, bool luld_enabled,
                                             ShutdownReceiver shutdown, RelaySenders senders,
                                             ConnectedFlag connected,
                                             QuicRelayTimings timings = kQuicRelayTimings);

// One connection attempt, from URL parsing to the end of the receive loop. Success when it
// ended through the shutdown signal or because a depth, trade or volume receiver is gone.
boost::asio::awaitable<Result<void>> quic_relay_connection(
    const std::string& quic_url, const std::string& symbol,
    const std::optional<std::string>& api_key, bool luld_enabled, ShutdownReceiver& shutdown,
    RelaySenders& senders, const ConnectedFlag& connected);

}  // namespace tarnwick
