#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "fixtures/test_ca/test_ca.hpp"
#include "quic/quic.hpp"

namespace tarnwick::quic {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";

class ScriptedVerifier final : public CertificateVerifier {
  public:
    explicit ScriptedVerifier(std::string refusal = {}) : refusal_(std::move(refusal)) {}
    Result<void> verify_server_certificate(std::span<const std::span<const std::uint8_t>> chain,
                                           std::string_view server_name) const override {
        seen_chain_length = chain.size();
        seen_name = std::string(server_name);
        if (!refusal_.empty()) return fail(refusal_);
        return {};
    }
    mutable std::size_t seen_chain_length = 0;
    mutable std::string seen_name;

  private:
    std::string refusal_;
};

awaitable<void> sleep_for(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(boost::asio::use_awaitable);
}

class QuicLayer : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto& ca = test::shared_test_ca();
        ServerConfig sc;
        sc.alpn = {"test-alpn"};
        sc.certificate_file = ca.leaf_cert.string();
        sc.private_key_file = ca.leaf_key.string();
        sc.transport = server_transport;
        auto s = Server::bind(sc, UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        ASSERT_TRUE(s) << s.error().message();
        server = *s;
    }

    ClientConfig client_config(std::shared_ptr<const CertificateVerifier> verifier,
                               std::string alpn = "test-alpn") {
        ClientConfig c;
        c.alpn = {std::move(alpn)};
        c.tls_priority = kPriority;
        c.verifier = std::move(verifier);
        c.transport = client_transport;
        return c;
    }

    Result<Connection> connect(ClientConfig config) {
        auto ep = Endpoint::open(std::move(config), UdpEndpoint(boost::asio::ip::udp::v4(), 0));
        if (!ep) return fail(ep.error());
        return ep->connect(server.local_address(), "localhost");
    }

    Runtime runtime{3};
    TransportSettings server_transport;
    TransportSettings client_transport;
    Server server;
};

awaitable<Result<Connection>> accept_one(Server server) {
    co_return co_await server.accept();
}

awaitable<Result<std::string>> read_all(RecvStream rx) {
    std::string out;
    std::uint8_t buf[4096];
    for (;;) {
        auto n = co_await rx.read_some(buf);
        if (!n) co_return fail(n.error());
        if (*n == 0) co_return out;
        out.append(reinterpret_cast<char*>(buf), *n);
    }
}

awaitable<void> echo_server(Server server) {
    auto conn = co_await server.accept();
    if (!conn) co_return;
    auto stream = co_await conn->accept_bidi_stream();
    if (!stream) co_return;
    auto text = co_await read_all(stream->recv);
    if (!text) co_return;
    (void)co_await stream->send.write_all(*text);
    (void)stream->send.finish();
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
    EXPECT_EQ(verifier->seen_name, "localhost");
    EXPECT_EQ(verifier->seen_chain_length, 1u);
    EXPECT_EQ(conn->alpn(), "test-alpn");

    // Larger than the 2 MiB stream window and the send buffer: credit must flow back.
    std::string payload(5 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31 + i / 7);
    auto stream = block_on(conn->open_bidi_stream());
    ASSERT_TRUE(stream) << stream.error().message();
    auto writer = [](SendStream tx, std::string data) -> awaitable<Result<void>> {
        auto w = co_await tx.write_all(data);
        if (!w) co_return w;
        co_return tx.finish();
    };
    spawn([](auto w) -> awaitable<void> {
        (void)co_await std::move(w);
    }(writer(stream->send, payload)));
    auto echoed = block_on(read_all(stream->recv));
    ASSERT_TRUE(echoed) << echoed.error().message();
    EXPECT_TRUE(*echoed == payload) << "sizes " << echoed->size() << " vs " << payload.size();
    conn->close(0, "done");
    ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace tarnwick::quic
