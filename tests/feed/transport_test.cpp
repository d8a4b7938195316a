/*
 * feed_transport picks a transport by exact string match. Only "quic", "quic-tunnel" and "direct"
 * choose their own transports. Every other word, including the empty string and near-misses, falls
 * back to WebSocketRelay.
 */
#include "feed/transport.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using namespace std::string_view_literals;

TEST(FeedTransport, OnlyTheExactWordsChooseTheirRunsAndEveryOtherWordTheWebSocketRelay) {
    const struct {
        std::string_view word;
        FeedTransport transport;
    } cases[] = {
        {"quic", FeedTransport::QuicRelay},
        {"quic-tunnel", FeedTransport::QuicTunnel},
        {"direct", FeedTransport::Direct},
        {"ws", FeedTransport::WebSocketRelay},
        {"", FeedTransport::WebSocketRelay},
        // Case, blanks, prefixes and a trailing NUL byte all make another word.
        {"QUIC", FeedTransport::WebSocketRelay},
        {"Direct", FeedTransport::WebSocketRelay},
        {"quic-tunnel ", FeedTransport::WebSocketRelay},
        {" quic", FeedTransport::WebSocketRelay},
        {"quic-", FeedTransport::WebSocketRelay},
        {"quic-tunnel2", FeedTransport::WebSocketRelay},
        {"direc", FeedTransport::WebSocketRelay},
        {"direct\0"sv, FeedTransport::WebSocketRelay},
        {"websocket", FeedTransport::WebSocketRelay},
    };
    for (const auto& c : cases) {
        // The sv literal keeps the trailing NUL as a seventh character, and printing through
        // std::string keeps it visible in the trace.
        SCOPED_TRACE(testing::PrintToString(std::string(c.word)));
        EXPECT_EQ(feed_transport(c.word), c.transport);
    }
}

}  // namespace
}  // namespace tarnwick
