// The first bytes an application writes after the handshake go out in the write pass that
// the write itself makes, on either side: no pacing deadline left by the handshake's
// packets holds them until a timer fires. A path with some latency makes the RTT that the
// handshake measures large enough for such a deadline to lie well ahead.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "quic/core.hpp"
#include "quic/harness.hpp"
#include "quic/lossy_proxy.hpp"
#include "simkit/test_ca.hpp"

namespace tarnwick::quic {
namespace {

using namespace std::chrono_literals;

// What a write left behind it on its endpoint.
struct Handover {
    bool packed = false;  // every byte of the stream went into packets
    bool sent = false;    // every packet went to the socket
};

Handover handover_of(const Connection& conn, StreamId id) {
    const auto& ref = detail::ref_of(conn);
    std::lock_guard lock(ref->ep->mu);
    Handover h;
    if (const auto* st = ref->core->find(id))
        h.packed = st->write_end > 0 && st->sent == st->write_end;
    h.sent = ref->ep->tx_msgs.empty();
    return h;
}

// Both coroutines run on their endpoint's own executor, as the relay client's and the
// tunnel's streams can, so that a write runs its pass before it returns.
awaitable<Result<Handover>> reply_to_first_line(Server server) {
    auto conn = co_await server.accept();
    if (!conn) co_return fail(conn.error());
    auto stream = co_await conn->accept_bidi_stream();
    if (!stream) co_return fail(stream.error());
    std::uint8_t line[64];
    if (auto n = co_await stream->recv.read_some(line); !n) co_return fail(n.error());
    if (auto w = co_await stream->send.write_all(std::string_view("OK\n")); !w)
        co_return fail(w.error());
    const Handover h = handover_of(*conn, stream->send.id());
    co_await conn->wait_closed();
    co_return h;
}

awaitable<Result<Handover>> send_first_line(Connection conn) {
    if (auto done = co_await conn.handshake(); !done) co_return fail(done.error());
    auto stream = co_await conn.open_bidi_stream();
    if (!stream) co_return fail(stream.error());
    if (auto w = co_await stream->send.write_all(std::string_view("AUTH key\n")); !w)
        co_return fail(w.error());
    const Handover h = handover_of(conn, stream->send.id());
    std::uint8_t reply[16];
    if (auto n = co_await stream->recv.read_some(reply); !n) co_return fail(n.error());
    conn.close(0, "done");
    co_return h;
}

TEST_F(QuicLayer, FirstBytesAfterTheHandshakeLeaveInTheWritersOwnPass) {
    const auto& ca = simkit::shared_test_ca();
    ServerConfig sc;
    sc.alpn = {"test-alpn"};
    sc.certificate_file = ca.leaf_cert.string();
    sc.private_key_file = ca.leaf_key.string();
    const auto server_ex = make_worker_strand();
    auto relay =
        Server::bind(sc, UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 0), server_ex);
    ASSERT_TRUE(relay) << relay.error().message();
    auto replied =
        boost::asio::co_spawn(server_ex, reply_to_first_line(*relay), boost::asio::use_future);
    test::LossyProxy path(relay->local_address(), test::Faults{.delay = 200ms});

    const auto client_ex = make_worker_strand();
    auto endpoint = Endpoint::open(client_config(std::make_shared<ScriptedVerifier>()),
                                   UdpEndpoint(boost::asio::ip::udp::v4(), 0), client_ex);
    ASSERT_TRUE(endpoint) << endpoint.error().message();
    auto conn = endpoint->connect(path.address(), "localhost");
    ASSERT_TRUE(conn) << conn.error().message();
    auto sent = boost::asio::co_spawn(client_ex, send_first_line(*conn), boost::asio::use_future);

    ASSERT_EQ(sent.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(replied.wait_for(60s), std::future_status::ready);
    const auto client = sent.get();
    const auto server = replied.get();
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_TRUE(server) << server.error().message();
    EXPECT_TRUE(client->packed) << "the client's first line waited for a later pass";
    EXPECT_TRUE(client->sent);
    EXPECT_TRUE(server->packed) << "the server's first reply waited for a later pass";
    EXPECT_TRUE(server->sent);
}

}  // namespace
}  // namespace tarnwick::quic
