// The datagram queue of a connection: its bounds, its batch drain and refused sends.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "quic/quic.hpp"
#include "simkit/test_ca.hpp"
#include "support/eventually.hpp"

namespace tarnwick::quic {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// Accepts any certificate chain for any name by returning an empty success, so the client never
// refuses the server's leaf.
class AcceptAll final : public CertificateVerifier {
  public:
    Result<void> verify_server_certificate(std::span<const std::span<const std::uint8_t>>,
                                           std::string_view) const override {
        return {};
    }
};

// One server connection that sends `count` datagrams of `size` bytes (byte i % 256),
// then waits for the client to close.
awaitable<Result<void>> send_datagrams(Server server, std::size_t count, std::size_t size) {
    // Only the first accepted connection is served; an accept or send error ends the coroutine
    // with that error, which finish() reports through sent_.
    auto conn = co_await server.accept();
    if (!conn) co_return fail(conn.error());
    for (std::size_t i = 0; i < count; ++i) {
        // Datagram i is filled with i truncated to 8 bits, so index 300 carries byte 44; each
        // paced send is awaited before the next starts.
        auto sent = co_await conn->send_datagram_paced(Bytes(size, static_cast<std::uint8_t>(i)));
        if (!sent) co_return fail(sent.error());
    }
    // Waiting for the close keeps the server connection alive, and the future in sent_ pending,
    // until the client calls finish().
    co_await conn->wait_closed();
    co_return Result<void>{};
}

class QuicDatagrams : public ::testing::Test {
  protected:
    // A server (sending `count` datagrams of `size` bytes) and a connected client.
    Connection connect_to_sender(std::size_t count, std::size_t size) {
        const auto& ca = simkit::shared_test_ca();
        ServerConfig sc;
        sc.alpn = {"test-alpn"};
        sc.certificate_file = ca.leaf_cert.string();
        sc.private_key_file = ca.leaf_key.string();
        sc.transport.allow_empty_datagrams = true;  // a peer may send them
        auto server = Server::bind(sc, UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        EXPECT_TRUE(server);
        // A gtest EXPECT cannot stop the test from a helper that returns a value, so an empty
        // Connection is returned and the caller's ASSERT_TRUE(conn) stops it.
        if (!server) return {};
        server_ = *server;
        // The sender runs on a worker strand while this thread goes on; its Result lands in sent_,
        // which finish() waits on.
        sent_ = boost::asio::co_spawn(make_worker_strand(), send_datagrams(server_, count, size),
                                      boost::asio::use_future);
        ClientConfig cc;
        cc.alpn = {"test-alpn"};
        cc.tls_priority =
            "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
            "+CHACHA20-POLY1305:%DISABLE_TLS13_COMPAT_MODE";
        cc.verifier = std::make_shared<AcceptAll>();
        // The client transport is copied from client_transport here, so a test sets its queue
        // bounds before calling this.
        cc.transport = client_transport;
        auto ep = Endpoint::open(std::move(cc), UdpEndpoint(boost::asio::ip::udp::v4(), 0));
        EXPECT_TRUE(ep);
        if (!ep) return {};
        auto conn = ep->connect(server_.local_address(), "localhost");
        EXPECT_TRUE(conn);
        // The handshake is driven to completion, so the returned connection is already up; a
        // failed handshake also yields an empty connection.
        if (!conn || !block_on(conn->handshake())) return {};
        return *conn;
    }

    static bool wait_received(const Connection& conn, std::uint64_t n) {
        // Polls the received counter for up to 20 s; it counts datagrams later dropped from the
        // queue too, so it reaches n even when fewer are kept.
        return eventually([&] { return conn.datagrams_received() >= n; }, 20s);
    }

    void finish(Connection& conn) {
        // Closing with code 0 ends the sender's wait_closed(), so its future must be ready within
        // 10 s; a sender error is printed with its message.
        conn.close(0, "done");
        ASSERT_EQ(sent_.wait_for(10s), std::future_status::ready);
        auto sent = sent_.get();
        EXPECT_TRUE(sent) << sent.error().message();
    }

    Runtime runtime{3};
    TransportSettings client_transport;
    Server server_;
    // Holds the sender's Result; valid only after connect_to_sender got as far as spawning it.
    std::future<Result<void>> sent_;
};

// Each bound alone: many tiny datagrams cost (almost) no payload bytes, so the count
// holds them; a few large ones fill the bytes first.
struct BoundCase {
    const char* name;
    std::size_t size;   // of every datagram
    std::size_t count;  // datagram_queue_count
    std::size_t bytes;  // datagram_queue_bytes
    // How many datagrams the queue holds after all 3000 arrive, always the newest ones.
    std::size_t kept;
};

class QuicDatagramBound : public QuicDatagrams, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(QuicDatagramBound, FullQueueKeepsTheNewestInOrderAndCountsTheDropped) {
    const auto& c = GetParam();
    constexpr std::size_t kSent = 3000;
    client_transport.datagram_queue_count = c.count;
    client_transport.datagram_queue_bytes = c.bytes;
    auto conn = connect_to_sender(kSent, c.size);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(wait_received(conn, kSent)) << "nobody reads until every datagram has arrived";
    DatagramBatch batch;
    auto n = conn.try_read_datagrams(batch);
    // The result is checked at both levels before **n gives the count; with nothing queued the
    // call itself reports no value, as the next test checks.
    ASSERT_TRUE(n && *n);
    // From the rows below: 100 for the first two rows, held by the count; 20 for the large row,
    // since 20 × 1000 bytes meet the 20,000-byte bound, so 2980 are dropped.
    EXPECT_EQ(**n, c.kept);
    EXPECT_EQ(conn.datagrams_dropped(), kSent - c.kept);
    ASSERT_EQ(batch.size(), c.kept);
    // bytes() sums payload sizes, so the empty row expects 0 bytes for its 100 datagrams.
    EXPECT_EQ(batch.bytes(), c.kept * c.size);
    // Batch entry i must be the datagram sent as kSent − kept + i; for the large row batch[0] is
    // index 2980, whose bytes are 2980 mod 256 = 164.
    for (std::size_t i = 0; i < batch.size(); ++i)
        EXPECT_EQ(Bytes(batch[i].begin(), batch[i].end()),
                  Bytes(c.size, static_cast<std::uint8_t>(kSent - c.kept + i)))
            << "the newest kept, in order: " << i;
    finish(conn);
}

// The empty and one_byte rows stay far under the 1,250,000-byte bound, so the count of 100 alone
// decides; the large row's count of 32,768 is never reached by 3000 datagrams, so only its bytes
// bound decides.
INSTANTIATE_TEST_SUITE_P(CountAndBytes, QuicDatagramBound,
                         ::testing::Values(BoundCase{"empty", 0, 100, 1'250'000, 100},
                                           BoundCase{"one_byte", 1, 100, 1'250'000, 100},
                                           BoundCase{"large", 1000, 32'768, 20'000, 20}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuicDatagrams, SingleReadsAndBatchDrainsKeepTheOrder) {
    auto conn = connect_to_sender(300, 40);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(wait_received(conn, 300));
    std::size_t next = 0;
    // One at a time past the point where the queue compacts, then the rest in one batch.
    for (; next < 200; ++next) {
        auto d = block_on(conn.read_datagram());
        ASSERT_TRUE(d);
        EXPECT_EQ(*d, Bytes(40, static_cast<std::uint8_t>(next)));
    }
    DatagramBatch batch;
    // The batch read hands over all 100 left at once, continuing the indices from 200.
    auto n = block_on(conn.read_datagrams(batch));
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, 100u);
    for (std::size_t i = 0; i < batch.size(); ++i, ++next)
        EXPECT_EQ(Bytes(batch[i].begin(), batch[i].end()),
                  Bytes(40, static_cast<std::uint8_t>(next)));
    // With the queue empty but the connection open, the call returns no value at once instead of
    // blocking, and it leaves the batch empty.
    EXPECT_FALSE(conn.try_read_datagrams(batch)) << "nothing queued, still open";
    EXPECT_TRUE(batch.empty());
    finish(conn);
}

TEST_F(QuicDatagrams, EmptyDatagramIsRefusedWithAnError) {
    auto conn = connect_to_sender(1, 1);
    ASSERT_TRUE(conn);
    // The server's datagram shows that its side of the connection is up.
    ASSERT_TRUE(wait_received(conn, 1));
    // Both the immediate and the paced send must refuse an empty payload with the same message,
    // and the connection must stay open and accept a one-byte datagram afterwards.
    auto sent = conn.send_datagram({});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "datagram is empty");
    auto paced = block_on(conn.send_datagram_paced({}));
    ASSERT_FALSE(paced);
    EXPECT_EQ(paced.error().message(), "datagram is empty");
    EXPECT_TRUE(conn.send_datagram(Bytes(1, 7))) << "the connection goes on";
    EXPECT_FALSE(conn.is_closed());
    finish(conn);
}

}  // namespace
}  // namespace tarnwick::quic
