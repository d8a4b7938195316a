// The fake QUIC relay's waits on what its client did, against a client of the test's own
// making that takes a stream and holds it or lets it go.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "core/runtime.hpp"
#include "quic/harness.hpp"
#include "simkit/fake_quic_relay.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using simkit::FakeQuicRelay;
using simkit::RelayFrame;

TEST(FakeQuicRelay, EndedStreamsCountAsLetGoOnlyOnceTheClientLetsGoOfThem) {
    Runtime runtime{2};
    FakeQuicRelay relay;
    quic::ClientConfig config;
    config.alpn = {"pelorin-l2"};
    config.tls_priority = quic::kPriority;
    config.verifier = std::make_shared<quic::ScriptedVerifier>();
    auto endpoint = quic::Endpoint::open(config, quic::UdpEndpoint(boost::asio::ip::udp::v4(), 0));
    ASSERT_TRUE(endpoint) << endpoint.error().message();
    auto conn = endpoint->connect(
        quic::UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), relay.port()), "localhost");
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE(block_on(conn->handshake()));
    ASSERT_TRUE(relay.wait_connections(1, 5s));

    relay.send(0, {{RelayFrame::Kind::RawStream, {0, 0, 0, 1, 0x90}}});
    EXPECT_TRUE(relay.wait_stream_bytes_acked(0, 5s)) << "the client's QUIC layer holds them";
    EXPECT_FALSE(relay.wait_ended_streams_let_go(0, 300ms)) << "the stream waits to be taken";
    auto stream = block_on(conn->accept_uni_stream());
    ASSERT_TRUE(stream) << stream.error().message();
    EXPECT_FALSE(relay.wait_ended_streams_let_go(0, 300ms)) << "the client holds the stream";
    *stream = quic::RecvStream();
    EXPECT_TRUE(relay.wait_ended_streams_let_go(0, 5s));
}

}  // namespace
}  // namespace tarnwick
