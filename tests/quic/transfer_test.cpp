/*
 * Moves stream bytes between a client endpoint and the server, straight over loopback or through a
 * lossy proxy, and checks that every byte arrives in order. Server coroutines (flip_back,
 * take_all, echo_pieces) run on worker strands and hand back what they read through futures, while
 * the client writes in varied piece sizes. round_trip in the Transfer fixture joins the two sides:
 * it starts flip_back, opens and connects a client endpoint, uploads, reads the flipped answer,
 * closes, then compares what the server received. The tests vary segmentation offload, refused
 * segmentation, owned writes, packet size limits, loss and small request-response exchanges.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "quic/harness.hpp"
#include "quic/lossy_proxy.hpp"

namespace tarnwick::quic {
namespace {

using namespace std::chrono_literals;

// Byte i is the low 8 bits of i*seed + i/253, so each byte depends on its position and a dropped,
// doubled or swapped byte changes the string. For example, with seed 7, i=1 gives 7 and i=253
// gives 1772, whose low byte is 236.
std::string pattern(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * seed + i / 253);
    return s;
}

// XOR with 0x5a undoes itself and changes every byte, so an answer that merely echoes the upload
// fails the comparison. For example, 'A' (0x41) becomes 0x1b.
std::string flipped(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(ch ^ 0x5a);
    return s;
}

// Reads the client's side to its end, then answers with its bytes flipped and ends too.
awaitable<Result<std::string>> flip_back(Server server) {
    auto conn = co_await server.accept();
    if (!conn) co_return fail(conn.error());
    auto stream = co_await conn->accept_bidi_stream();
    if (!stream) co_return fail(stream.error());
    auto text = co_await read_all(stream->recv);
    if (!text) co_return text;
    if (auto w = co_await stream->send.write_all(flipped(*text)); !w) co_return fail(w.error());
    if (auto f = stream->send.finish(); !f) co_return fail(f.error());
    // Because of this wait, the future becomes ready only after the client has closed, so
    // round_trip's 30s wait also covers the close.
    co_await conn->wait_closed();
    co_return text;
}

// Tiny writes first, then one larger than the stream window, then the end of the side.
awaitable<Result<void>> write_pieces(SendStream tx, std::string data) {
    std::size_t at = 0;
    // Writes pieces of 1, 2, … 7 bytes while each fits, which is 28 bytes for a long payload. A
    // shorter payload stops at the first piece that would overrun, and the remainder goes in the
    // single write below.
    for (std::size_t n = 1; n <= 7 && at + n <= data.size(); at += n, ++n)
        if (auto w = co_await tx.write_all(std::string_view(data).substr(at, n)); !w) co_return w;
    if (auto w = co_await tx.write_all(std::string_view(data).substr(at)); !w) co_return w;
    co_return tx.finish();
}

// A socket that sends without UDP checksums gets no segmented sends: the kernel refuses
// them with EINVAL, as it would on a route without segmentation offload.
void refuse_segmentation(int fd) {
    int on = 1;
    // Any failure here aborts only this helper. The ASSERT returns from the void function, and the
    // gtest failure is then recorded on the test.
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof(on)), 0);
}

class Transfer : public QuicLayer {
  protected:
    bool client_refuses_segmentation = false;

    // Sends `payload` up, half-closes, and checks every flipped byte comes back down.
    void round_trip(UdpEndpoint to, const std::string& payload, Endpoint* used = nullptr) {
        auto served =
            boost::asio::co_spawn(make_worker_strand(), flip_back(server), boost::asio::use_future);
        auto ep = Endpoint::open(client_config(std::make_shared<ScriptedVerifier>()),
                                 UdpEndpoint(boost::asio::ip::udp::v4(), 0));
        ASSERT_TRUE(ep) << ep.error().message();
        // This runs before connect, so the socket refuses segmentation from the very first send of
        // the handshake.
        if (client_refuses_segmentation) refuse_segmentation(ep->native_socket());
        auto conn = ep->connect(to, "localhost");
        ASSERT_TRUE(conn) << conn.error().message();
        ASSERT_TRUE(block_on(conn->handshake()));
        auto stream = block_on(conn->open_bidi_stream());
        ASSERT_TRUE(stream);
        // The write result is discarded. A failed upload shows up instead as a mismatch in the
        // checks below, or as a server error in the future.
        spawn([](awaitable<Result<void>> w) -> awaitable<void> {
            (void)co_await std::move(w);
        }(write_pieces(stream->send, payload)));
        auto back = block_on(read_all(stream->recv));
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_TRUE(*back == flipped(payload)) << back->size() << " vs " << payload.size();
        // Hands the endpoint to the caller so its send counters can be read after the connection
        // has closed.
        if (used != nullptr) *used = *ep;
        conn->close(0, "done");
        ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
        auto up = served.get();
        ASSERT_TRUE(up) << up.error().message();
        EXPECT_TRUE(*up == payload) << up->size() << " vs " << payload.size();
    }
};

TEST_F(Transfer, SegmentedAndSingleSendsCarryTheSameBytesEitherWay) {
    struct Case {
        bool client_offload, server_offload;
    };
    for (const Case c :
         {Case{true, true}, Case{false, true}, Case{true, false}, Case{false, false}}) {
        SCOPED_TRACE(testing::Message()
                     << "client offload " << c.client_offload << ", server " << c.server_offload);
        client_transport.udp_offload = c.client_offload;
        server_transport.udp_offload = c.server_offload;
        // Binds the server only after both offload flags are set for this case.
        bind_server();
        Endpoint used;
        // The extra 11 bytes make the last piece smaller than any full packet.
        round_trip(server.local_address(), pattern(3 * 1024 * 1024 + 11, 7), &used);
        const UdpSendStats client = used.send_stats();
        const UdpSendStats srv = server.send_stats();
        ASSERT_GT(client.sends, 0u);
        if (c.client_offload)
            EXPECT_GT(client.packets, client.sends * 2) << "runs of packets share a send";
        else
            EXPECT_EQ(client.packets, client.sends);
        if (c.server_offload)
            EXPECT_GT(srv.packets, srv.sends * 2);
        else
            EXPECT_EQ(srv.packets, srv.sends);
    }
}

TEST_F(Transfer, RefusedSegmentationFallsBackToOnePacketADatagramAndStaysThere) {
    // Both ends have offload on; their sockets refuse it from the first send.
    refuse_segmentation(server.native_socket());
    client_refuses_segmentation = true;
    Endpoint used;
    round_trip(server.local_address(), pattern(3 * 1024 * 1024 + 5, 11), &used);
    for (const auto& [side, stats] :
         {std::pair{"client", used.send_stats()}, std::pair{"server", server.send_stats()}}) {
        SCOPED_TRACE(side);
        // refused stays at 1 on each side, so the endpoint stopped trying segmentation after its
        // first refusal. packets == sends confirms that every later send carried one packet.
        EXPECT_EQ(stats.refused, 1u) << "the first refusal is remembered";
        EXPECT_GT(stats.packets, 1000u);
        EXPECT_EQ(stats.packets, stats.sends) << "one packet a datagram after the refusal";
    }
}

// Takes one byte by read_some first, so that a take starts inside the stream's buffer,
// then everything else by whole takes.
awaitable<Result<std::string>> take_all(Server server) {
    auto conn = co_await server.accept();
    if (!conn) co_return fail(conn.error());
    auto stream = co_await conn->accept_bidi_stream();
    if (!stream) co_return fail(stream.error());
    std::uint8_t first = 0;
    // Taking the first byte with read_some leaves the buffer partly consumed, so the first
    // try_take below starts in the middle of it.
    auto one = co_await stream->recv.read_some(std::span(&first, 1));
    if (!one) co_return fail(one.error());
    std::string out(1, static_cast<char>(first));
    Bytes taken;
    for (;;) {
        // Three outcomes are handled. An empty result means nothing is ready yet, so the loop
        // waits and tries again. An error ends with failure. A count of zero marks the end of the
        // client's side.
        auto got = stream->recv.try_take(taken);
        if (!got) {
            co_await stream->recv.wait_readable();
            continue;
        }
        if (!*got) co_return fail(got->error());
        if (**got == 0) break;
        out.append(taken.begin(), taken.end());
    }
    co_await conn->wait_closed();
    co_return out;
}

TEST_F(Transfer, OwnedWritesAndWholeTakesCarryEveryByteInOrder) {
    auto served =
        boost::asio::co_spawn(make_worker_strand(), take_all(server), boost::asio::use_future);
    auto conn = connect(client_config(std::make_shared<ScriptedVerifier>()));
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE(block_on(conn->handshake()));
    auto stream = block_on(conn->open_bidi_stream());
    ASSERT_TRUE(stream);
    const std::string payload = pattern(3 * 1024 * 1024 + 17, 3);
    auto upload = [](SendStream tx, std::string data) -> awaitable<Result<bool>> {
        bool recycled = false;
        std::size_t at = 0;
        // Tiny pieces, then pieces larger than a packet and than the send buffer.
        for (std::size_t n : {1u, 2u, 3u, 1500u, 70'000u, 1'500'000u}) {
            // The capacity of the returned buffer is nonzero only when an earlier written buffer
            // has come back. The upload reports true if that happened at least once.
            Bytes piece = tx.recycled_buffer();
            recycled = recycled || piece.capacity() > 0;
            // Clamps each piece to the bytes that remain. The fixed sizes add up to 1,571,506
            // bytes, and the loop below sends the remaining 1,574,239 bytes in pieces of 65536.
            n = std::min(n, data.size() - at);
            piece.assign(data.begin() + at, data.begin() + at + n);
            if (auto w = co_await tx.write_owned(std::move(piece)); !w) co_return fail(w.error());
            at += n;
        }
        while (at < data.size()) {
            Bytes piece = tx.recycled_buffer();
            recycled = recycled || piece.capacity() > 0;
            const std::size_t n = std::min<std::size_t>(65536, data.size() - at);
            piece.assign(data.begin() + at, data.begin() + at + n);
            if (auto w = co_await tx.write_owned(std::move(piece)); !w) co_return fail(w.error());
            at += n;
        }
        if (auto f = tx.finish(); !f) co_return fail(f.error());
        co_return recycled;
    };
    auto recycled = block_on(upload(stream->send, payload));
    ASSERT_TRUE(recycled) << recycled.error().message();
    EXPECT_TRUE(*recycled) << "acknowledged buffers come back for later writes";
    block_on(conn->close_after_flush(0, "done"));
    ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
    auto got = served.get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == payload) << got->size() << " vs " << payload.size();
}

TEST_F(Transfer, PacketsGrowPastTheFloorButNeverPastThePeersLimit) {
    // Limits what the client may send to the server. largest_up, the client-to-server direction,
    // must therefore stay at or below 1200, while the other direction has no such limit.
    server_transport.max_udp_payload_size = 1200;
    bind_server();
    test::LossyProxy proxy(server.local_address(), {});
    round_trip(proxy.address(), pattern(2 * 1024 * 1024, 13));
    EXPECT_LE(proxy.largest_up(), 1200u) << "the server takes no more";
    EXPECT_GT(proxy.largest_down(), 1200u) << "the client takes more, and loopback carries it";
    EXPECT_LE(proxy.largest_down(), 1452u);
}

TEST_F(Transfer, LossAndReorderingStillDeliverEveryByte) {
    bind_server();
    test::LossyProxy proxy(server.local_address(),
                           {.spare_first = 12, .drop_every = 29, .swap_every = 11});
    round_trip(proxy.address(), pattern(2 * 1024 * 1024 + 3, 5));
    // A nonzero drop count proves the proxy actually lost packets, so the full round trip really
    // went through loss and reordering.
    EXPECT_GT(proxy.dropped(), 0u);
}

}  // namespace
}  // namespace tarnwick::quic

namespace tarnwick::quic {
namespace {

// Echoes each piece of the first stream as it comes.
awaitable<void> echo_pieces(Server server) {
    auto conn = co_await server.accept();
    if (!conn) co_return;
    auto stream = co_await conn->accept_bidi_stream();
    if (!stream) co_return;
    std::uint8_t buf[4096];
    for (;;) {
        auto n = co_await stream->recv.read_some(buf);
        // A read of zero bytes means the client ended its side. A failed write also ends the loop,
        // and both paths still finish the server's side.
        if (!n || *n == 0) break;
        if (!co_await stream->send.write_all(std::span<const std::uint8_t>(buf, *n))) break;
    }
    (void)stream->send.finish();
    co_await conn->wait_closed();
}

awaitable<Result<int>> ping_pong(Connection conn, int count) {
    auto stream = co_await conn.open_bidi_stream();
    if (!stream) co_return fail(stream.error());
    for (int i = 0; i < count; ++i) {
        // Each message is 100 copies of one letter that cycles from a to z, so message 27 is all
        // 'b'. A reply meant for a neighbouring request would compare unequal.
        const std::string msg(100, static_cast<char>('a' + i % 26));
        if (auto w = co_await stream->send.write_all(msg); !w) co_return fail(w.error());
        std::string back(100, '\0');
        // The next request is written only after the full 100-byte reply has come back, so at most
        // one request is ever in flight.
        if (auto r = co_await stream->recv.read_exact(
                std::span(reinterpret_cast<std::uint8_t*>(back.data()), back.size()));
            !r)
            co_return fail(r.error());
        if (back != msg) co_return fail("wrong bytes back");
    }
    co_return count;
}

TEST_F(QuicLayer, SmallRequestsAreAnsweredOneByOne) {
    client_transport.idle_timeout = 5s;
    spawn(echo_pieces(server));
    auto conn = connect(client_config(std::make_shared<ScriptedVerifier>()));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(block_on(conn->handshake()));
    auto done = block_on(ping_pong(*conn, 200));
    ASSERT_TRUE(done) << done.error().message();
    conn->close(0, "done");
}

}  // namespace
}  // namespace tarnwick::quic
