#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <random>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "quic/core.hpp"
#include "quic/harness.hpp"
#include "quic/lossy_proxy.hpp"

namespace tarnwick::quic {
namespace {

using namespace std::chrono_literals;
using Token = std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN>;

// Answers every datagram with the same bytes until the connection ends.
awaitable<void> echo_datagrams(Server server) {
    auto conn = co_await server.accept();
    if (!conn) co_return;
    for (;;) {
        auto d = co_await conn->read_datagram();
        if (!d) co_return;
        (void)conn->send_datagram(*d);
    }
}

awaitable<CloseReason> closed_reason_of(Connection conn) {
    co_await conn.wait_closed();
    co_return conn.close_reason().value_or(CloseReason{});
}

// The stateless reset token the server gave for the connection id the client sends to,
// and the client's own connection id.
struct ConnectionSecrets {
    Token token{};
    std::string own_id;
};

ConnectionSecrets secrets_of(const Connection& conn) {
    const auto& ref = detail::ref_of(conn);
    std::lock_guard lock(ref->ep->mu);
    ConnectionSecrets s;
    const auto* params = ngtcp2_conn_get_remote_transport_params(ref->core->conn.get());
    if (params != nullptr && params->stateless_reset_token_present)
        std::copy(std::begin(params->stateless_reset_token),
                  std::end(params->stateless_reset_token), s.token.begin());
    if (!ref->core->cids.empty()) s.own_id = ref->core->cids.front();
    return s;
}

::testing::AssertionResult echo(Connection& conn, const Bytes& payload) {
    if (auto sent = conn.send_datagram(payload); !sent)
        return ::testing::AssertionFailure() << sent.error().message();
    auto echoed = block_on(conn.read_datagram());
    if (!echoed) return ::testing::AssertionFailure() << echoed.error().message();
    if (*echoed != payload) return ::testing::AssertionFailure() << "other bytes came back";
    return ::testing::AssertionSuccess();
}

enum class Id { Random, Own };
enum class Header { Short, Long };

struct ResetCase {
    std::string name;
    std::size_t size;
    Id id;
    Header header;
    bool real_token;
    bool resets;                  // the connection ends by the reset; otherwise it stays up
    bool from_elsewhere = false;  // sent from an address other than the server's
};

// A packet laid out as a stateless reset: a first byte with the form bit as asked and
// the fixed bit set, unpredictable bytes (or the client's connection id after the first
// byte), and a token in the last 16 bytes.
std::vector<std::uint8_t> reset_packet(const ResetCase& c, const ConnectionSecrets& secrets) {
    std::mt19937 rng(static_cast<std::uint32_t>(c.size * 131 + c.name.size()));
    std::vector<std::uint8_t> p(c.size);
    for (auto& b : p) b = static_cast<std::uint8_t>(rng());
    p[0] = static_cast<std::uint8_t>((p[0] & 0x3f) | 0x40 | (c.header == Header::Long ? 0x80 : 0));
    if (c.id == Id::Own) std::copy(secrets.own_id.begin(), secrets.own_id.end(), p.begin() + 1);
    if (c.real_token) std::copy(secrets.token.begin(), secrets.token.end(), p.end() - 16);
    return p;
}

class QuicStatelessReset : public QuicLayer, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(QuicStatelessReset, EndsTheConnectionOnlyForTheRealTokenInAShortHeader) {
    const ResetCase& c = GetParam();
    // Bounds every wait below: without a reset the connection would end only by this.
    client_transport.idle_timeout = 3s;
    auto served = boost::asio::co_spawn(make_worker_strand(), echo_datagrams(server),
                                        boost::asio::use_future);
    test::LossyProxy proxy(server.local_address(), {});
    auto ep = Endpoint::open(client_config(std::make_shared<ScriptedVerifier>()),
                             UdpEndpoint(boost::asio::ip::udp::v4(), 0));
    ASSERT_TRUE(ep);
    auto conn = ep->connect(proxy.address(), "localhost");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(block_on(conn->handshake()));
    const ConnectionSecrets secrets = secrets_of(*conn);
    ASSERT_EQ(secrets.own_id.size(), detail::CID_LEN);

    const Bytes ping{'p', 'i', 'n', 'g'};
    ASSERT_TRUE(echo(*conn, ping));  // the server holds the connection too

    if (c.resets) proxy.cut();  // the server lost its state: only the reset tells
    if (c.from_elsewhere) {
        boost::asio::io_context io;
        boost::asio::ip::udp::socket other(
            io, UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        const auto packet = reset_packet(c, secrets);
        other.send_to(
            boost::asio::buffer(packet),
            UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), ep->local_address().port()));
    } else {
        ASSERT_TRUE(proxy.send_to_client(reset_packet(c, secrets)));
    }
    if (c.resets) {
        auto reason = boost::asio::co_spawn(make_worker_strand(), closed_reason_of(*conn),
                                            boost::asio::use_future);
        ASSERT_EQ(reason.wait_for(10s), std::future_status::ready);
        const CloseReason r = reason.get();
        EXPECT_EQ(r.source, CloseReason::Source::StatelessReset) << r.describe();
        EXPECT_EQ(r.describe(), "connection reset by peer (stateless reset)");
        EXPECT_FALSE(block_on(conn->read_datagram()));
    } else {
        // The echo comes after the stray packet on the same socket, so the client has
        // read that packet by the time the echo arrives.
        EXPECT_TRUE(echo(*conn, ping));
        EXPECT_FALSE(conn->is_closed());
    }
    conn->close(0, "done");
    server.close_all(0, "done");  // the cut-off server side would otherwise idle out
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(
    Packets, QuicStatelessReset,
    ::testing::Values(
        // What a relay that restarted sends: it no longer knows the connection id.
        ResetCase{"RandomIdRealToken", 43, Id::Random, Header::Short, true, true},
        ResetCase{"OwnIdRealToken", 43, Id::Own, Header::Short, true, true},
        ResetCase{"ShortestRandomIdRealToken", 21, Id::Random, Header::Short, true, true},
        // Garbage from the server's address: ignored, the connection stays up.
        ResetCase{"RandomIdWrongToken", 43, Id::Random, Header::Short, false, false},
        ResetCase{"OwnIdWrongToken", 43, Id::Own, Header::Short, false, false},
        ResetCase{"LongHeaderRealToken", 43, Id::Random, Header::Long, true, false},
        ResetCase{"TooShortRealToken", 20, Id::Random, Header::Short, true, false},
        ResetCase{"RealTokenFromElsewhere", 43, Id::Random, Header::Short, true, false, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarnwick::quic
