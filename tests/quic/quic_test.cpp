/*
 * Runs end-to-end tests of the QUIC layer through the QuicLayer fixture. Most tests spawn a
 * server-side coroutine on a worker strand with a future for its result, connect a client from the
 * test thread, and drive the client's awaitables with block_on. They cover streams that cross
 * flow-control windows, handshake failures, datagram batches and the queue's drops, and the ways a
 * connection closes. Server coroutines wait for the client's close before returning, so their
 * connection outlives the client's checks, and the test then waits on the future to see the server
 * side finish.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "quic/harness.hpp"
#include "quic/quic.hpp"
#include "support/eventually.hpp"

namespace tarnwick::quic {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// Serves only the first stream of the first connection and echoes it only after reading to the
// end, so the whole upload must cross the client-to-server direction before any byte comes back;
// any error just ends the coroutine.
awaitable<void> echo_server(Server server) {
    auto conn = co_await server.accept();
    if (!conn) co_return;
    auto stream = co_await conn->accept_bidi_stream();
    if (!stream) co_return;
    auto text = co_await read_all(stream->recv);
    if (!text) co_return;
    (void)co_await stream->send.write_all(*text);
    (void)stream->send.finish();
    // Waiting for the close keeps the echo connection open until the client has read the echo and
    // closed.
    co_await conn->wait_closed();
}

TEST_F(QuicLayer, BidiStreamEchoesAcrossFlowControlWindows) {
    auto verifier = std::make_shared<ScriptedVerifier>();
    auto served =
        boost::asio::co_spawn(make_worker_strand(), echo_server(server), boost::asio::use_future);
    auto conn = connect(client_config(verifier));
    ASSERT_TRUE(conn) << conn.error().message();
    auto hs = block_on(conn->handshake());
    ASSERT_TRUE(hs) << hs.error().message();
    // The verifier saw the name given to connect and a chain of exactly one certificate, the
    // shared CA's leaf.
    EXPECT_EQ(verifier->seen_name, "localhost");
    EXPECT_EQ(verifier->seen_chain_length, 1u);
    EXPECT_EQ(conn->alpn(), "test-alpn");

    // Larger than the 2 MiB stream window and the send buffer: credit must flow back.
    std::string payload(5 * 1024 * 1024 + 17, '\0');
    // Bytes depend on both i and i/7, so a lost, repeated or shifted span breaks the comparison;
    // for example i = 8 gives 8×31 + 1 = 249.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31 + i / 7);
    auto stream = block_on(conn->open_bidi_stream());
    ASSERT_TRUE(stream) << stream.error().message();
    auto writer = [](SendStream tx, std::string data) -> awaitable<Result<void>> {
        auto w = co_await tx.write_all(data);
        if (!w) co_return w;
        co_return tx.finish();
    };
    // The writer runs detached so the echo can be read at the same time; since the server replies
    // only after the end of stream, the reader waits through the whole upload.
    spawn([](auto w) -> awaitable<void> {
        (void)co_await std::move(w);
    }(writer(stream->send, payload)));
    auto echoed = block_on(read_all(stream->recv));
    ASSERT_TRUE(echoed) << echoed.error().message();
    EXPECT_TRUE(*echoed == payload) << "sizes " << echoed->size() << " vs " << payload.size();
    conn->close(0, "done");
    // The server coroutine ends once this close ends its wait_closed().
    ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
}

awaitable<Result<std::string>> read_first_bidi_stream(Server server) {
    auto conn = co_await server.accept();
    if (!conn) co_return fail(conn.error());
    auto stream = co_await conn->accept_bidi_stream();
    if (!stream) co_return fail(stream.error());
    co_return co_await read_all(stream->recv);
}

awaitable<Result<void>> write_then_finish(SendStream tx, std::string data) {
    auto w = co_await tx.write_all(data);
    if (!w) co_return w;
    co_return tx.finish();
}

TEST_F(QuicLayer, DroppingTheReceiveHalfKeepsTheSendHalfWriting) {
    // A stall ends at the idle timeout (the lower of both sides' values).
    client_transport.idle_timeout = 3s;
    auto served = boost::asio::co_spawn(make_worker_strand(), read_first_bidi_stream(server),
                                        boost::asio::use_future);
    auto conn = connect(client_config(std::make_shared<ScriptedVerifier>()));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(block_on(conn->handshake()));
    auto stream = block_on(conn->open_bidi_stream());
    ASSERT_TRUE(stream);
    stream->recv = RecvStream();  // stops reading: STOP_SENDING to the peer only
    const std::string payload(3 * 1024 * 1024 + 5, 'q');
    // The full write and finish must succeed and the server must read every byte: dropping the
    // receive half leaves the send half running.
    auto wrote = block_on(write_then_finish(stream->send, payload));
    ASSERT_TRUE(wrote) << wrote.error().message();
    ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
    auto text = served.get();
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(text->size(), payload.size());
    conn->close(0, "done");
}

TEST_F(QuicLayer, RefusedCertificateFailsTheHandshakeWithTheVerifierText) {
    auto verifier = std::make_shared<ScriptedVerifier>("name mismatch for test");
    auto conn = connect(client_config(verifier));
    ASSERT_TRUE(conn) << conn.error().message();
    auto hs = block_on(conn->handshake());
    ASSERT_FALSE(hs);
    // The verifier's refusal text survives into the handshake error and into the close reason's
    // verification field, with the close attributed to TLS.
    EXPECT_NE(hs.error().message().find("name mismatch for test"), std::string::npos)
        << hs.error().message();
    auto reason = conn->close_reason();
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->source, CloseReason::Source::Tls);
    EXPECT_EQ(reason->verification, "name mismatch for test");
    // Once the handshake has failed the connection is closed, so opening a stream fails.
    EXPECT_FALSE(block_on(conn->open_bidi_stream()));
}

TEST_F(QuicLayer, AlpnMismatchFailsTheHandshake) {
    auto conn = connect(client_config(std::make_shared<ScriptedVerifier>(), "other-alpn"));
    ASSERT_TRUE(conn);
    auto hs = block_on(conn->handshake());
    // The fixture's server offers only "test-alpn", so negotiation fails and the connection ends
    // up closed.
    ASSERT_FALSE(hs);
    EXPECT_TRUE(conn->is_closed());
}

TEST_F(QuicLayer, RemoteOfAnotherAddressFamilyIsRefusedAtOnce) {
    auto ep = Endpoint::open(client_config(std::make_shared<ScriptedVerifier>()),
                             UdpEndpoint(boost::asio::ip::udp::v4(), 0));
    ASSERT_TRUE(ep);
    // An IPv4 endpoint cannot reach ::1, so connect fails at once with "invalid remote address"
    // instead of through a handshake timeout.
    auto conn = ep->connect(UdpEndpoint(boost::asio::ip::make_address("::1"), 4433), "::1");
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().message().find("invalid remote address"), std::string::npos);
}

// Sends count paced datagrams of size bytes, datagram i filled with i mod 256; after the client
// closes it returns how many sends the connection dropped.
awaitable<Result<std::uint64_t>> send_datagrams(Server server, int count, std::size_t size) {
    auto conn = co_await server.accept();
    if (!conn) co_return fail(conn.error());
    for (int i = 0; i < count; ++i) {
        Bytes payload(size, static_cast<std::uint8_t>(i));
        auto sent = co_await conn->send_datagram_paced(std::move(payload));
        if (!sent) co_return fail(sent.error());
    }
    co_await conn->wait_closed();
    co_return conn->datagrams_send_dropped();
}

TEST_F(QuicLayer, DatagramsArriveInBatchesAndAFullQueueDropsTheOldest) {
    // A 5000-byte bound holds exactly 50 datagrams of 100 bytes, so of 400 the newest 50, indices
    // 350 to 399, stay and 350 are dropped.
    client_transport.datagram_queue_bytes = 50 * 100;
    auto served = boost::asio::co_spawn(make_worker_strand(), send_datagrams(server, 400, 100),
                                        boost::asio::use_future);
    auto conn = connect(client_config(std::make_shared<ScriptedVerifier>()));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(block_on(conn->handshake()));
    EXPECT_GT(conn->max_datagram_size(), 1000u);
    // A datagram one byte over max_datagram_size is refused at once, while a 10-byte one is
    // accepted.
    EXPECT_FALSE(conn->send_datagram(Bytes(conn->max_datagram_size() + 1)));
    EXPECT_TRUE(conn->send_datagram(Bytes(10)));
    // Nobody reads until every datagram has arrived.
    ASSERT_TRUE(eventually([&] { return conn->datagrams_received() >= 400; }, 5s));
    // Exactly 400 are counted as received although only 50 stay queued, because the counter
    // includes the dropped ones.
    ASSERT_EQ(conn->datagrams_received(), 400u);
    // read_datagrams also fills a std::deque<Bytes>, not only a DatagramBatch.
    std::deque<Bytes> batch;
    auto n = block_on(conn->read_datagrams(batch));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 50u);
    EXPECT_EQ(conn->datagrams_dropped(), 350u);
    for (std::size_t i = 0; i < batch.size(); ++i)
        EXPECT_EQ(batch[i], Bytes(100, static_cast<std::uint8_t>(350 + i)))
            << "the newest kept, in order";
    conn->close(0, "done");
    ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
    auto dropped = served.get();
    ASSERT_TRUE(dropped) << dropped.error().message();
    EXPECT_EQ(*dropped, 0u) << "the paced sender never drops";
}

// Reports how the first accepted connection ended; the promise, when given, is fulfilled right
// after accept so the client can wait until the server side exists.
awaitable<Result<CloseReason>> closed_reason(Server server,
                                             std::shared_ptr<std::promise<void>> accepted) {
    auto conn = co_await server.accept();
    if (!conn) co_return fail(conn.error());
    if (accepted) accepted->set_value();
    co_await conn->wait_closed();
    co_return *conn->close_reason();
}

TEST_F(QuicLayer, ReleasingTheLastHandleClosesWithCodeZero) {
    auto accepted = std::make_shared<std::promise<void>>();
    auto accepted_future = accepted->get_future();
    auto served = boost::asio::co_spawn(make_worker_strand(), closed_reason(server, accepted),
                                        boost::asio::use_future);
    {
        auto conn = connect(client_config(std::make_shared<ScriptedVerifier>()));
        ASSERT_TRUE(conn);
        ASSERT_TRUE(block_on(conn->handshake()));
        // Once the server has the connection the close goes out in 1-RTT packets.
        ASSERT_EQ(accepted_future.wait_for(5s), std::future_status::ready);
        auto copy = *conn;  // copies share the connection
        // Opening a stream through the copy shows it works on the shared connection; leaving the
        // block destroys both handles, and that last release must send an application close with
        // code 0 and an empty reason.
        auto stream = block_on(copy.open_bidi_stream());
        ASSERT_TRUE(stream);
    }
    ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
    auto reason = served.get();
    ASSERT_TRUE(reason) << reason.error().message();
    EXPECT_EQ(reason->source, CloseReason::Source::Peer);
    EXPECT_TRUE(reason->application);
    EXPECT_EQ(reason->code, 0u);
    EXPECT_EQ(reason->reason, "");
}

TEST_F(QuicLayer, SilentPeerEndsByTheIdleTimeout) {
    // The server never sends, so read_datagram waits until the 300 ms idle timeout closes the
    // connection and then fails with the idle message; the server side must see the same source.
    client_transport.idle_timeout = 300ms;
    auto served = boost::asio::co_spawn(make_worker_strand(), closed_reason(server, nullptr),
                                        boost::asio::use_future);
    auto conn = connect(client_config(std::make_shared<ScriptedVerifier>()));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(block_on(conn->handshake()));
    auto read = block_on(conn->read_datagram());
    ASSERT_FALSE(read);
    EXPECT_EQ(conn->close_reason()->source, CloseReason::Source::IdleTimeout);
    EXPECT_EQ(read.error().message(), "connection timed out (idle)");
    ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(served.get()->source, CloseReason::Source::IdleTimeout);
}

// Opens count unidirectional streams one after another, each carrying 1000 copies of a letter
// cycling from a to z; stream 27, for example, carries 'b'.
awaitable<Result<void>> uni_frames(Server server, int count) {
    auto conn = co_await server.accept();
    if (!conn) co_return fail(conn.error());
    for (int i = 0; i < count; ++i) {
        auto s = co_await conn->open_uni_stream();
        if (!s) co_return fail(s.error());
        auto w = co_await s->write_all(std::string(1000, static_cast<char>('a' + i % 26)));
        if (!w) co_return w;
        if (auto f = s->finish(); !f) co_return f;
    }
    co_await conn->wait_closed();
    co_return Result<void>{};
}

TEST_F(QuicLayer, ManyPeerUniStreamsAreAcceptedInOrderAsCreditReturns) {
    // More streams than the initial stream limit: released streams give credit back.
    client_transport.initial_max_streams_uni = 4;
    auto served = boost::asio::co_spawn(make_worker_strand(), uni_frames(server, 30),
                                        boost::asio::use_future);
    auto conn = connect(client_config(std::make_shared<ScriptedVerifier>()));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(block_on(conn->handshake()));
    // Streams are accepted and read to their end one at a time, so 30 get past a limit of 4 only
    // if consumed streams grant new credit; the letter check shows they arrive in the order
    // opened.
    for (int i = 0; i < 30; ++i) {
        auto rx = block_on(conn->accept_uni_stream());
        ASSERT_TRUE(rx) << rx.error().message();
        auto text = block_on(read_all(*rx));
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, std::string(1000, static_cast<char>('a' + i % 26)));
    }
    conn->close(0, "done");
    ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
    // The server's Result is a success only if every open, write and finish went through.
    EXPECT_TRUE(served.get());
}

}  // namespace
}  // namespace tarnwick::quic
