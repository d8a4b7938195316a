// What a relay connection costs before its first byte of data, beside a bare handshake of
// the same run.
//
// BM_QuicConnect/arm: a new client endpoint and connection to a server on 127.0.0.1, per
// iteration, each side on a worker of its own.
//   arm 0 (handshake): a ready configuration, connect, handshake. The anchor.
//   arm 1 (first_byte): as arm 0, then a bidirectional stream and one line written on it,
//     until the server has read the line's first byte.
//   arm 2 (relay_setup): as arm 1, but the configuration is made for each connection as
//     the relay's connections make theirs (build_quic_client_config, open_quic_endpoint),
//     verifying the server against the trusted roots.
// Counters: handshake_us and after_handshake_us (from the handshake's end to the server's
// first byte), means per connection.
//
// Compare the arms of one run only, pinned to one CPU and interleaved:
//   taskset -c N bench_quic_connect --benchmark_repetitions=5 \
//     --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "quic/quic.hpp"
#include "relay/quic_config.hpp"
#include "simkit/test_ca.hpp"

namespace {

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

class TrustAll final : public quic::CertificateVerifier {
  public:
    Result<void> verify_server_certificate(std::span<const std::span<const std::uint8_t>>,
                                           std::string_view) const override {
        return {};
    }
};

Result<quic::Server> open_server() {
    const auto& ca = simkit::shared_test_ca();
    quic::ServerConfig sc;
    sc.alpn = {std::string(RELAY_ALPN)};
    sc.certificate_file = ca.leaf_cert.string();
    sc.private_key_file = ca.leaf_key.string();
    return quic::Server::bind(sc, quic::UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
}

quic::ClientConfig ready_config() {
    quic::ClientConfig cc;
    cc.alpn = {std::string(RELAY_ALPN)};
    cc.tls_priority = quic_client_tls_priority();
    cc.verifier = std::make_shared<TrustAll>();
    return cc;
}

// The moment the server has the first byte of the first stream of the next connection.
boost::asio::awaitable<Result<Clock::time_point>> first_byte(quic::Server server) {
    auto conn = co_await server.accept();
    if (!conn) co_return fail(conn.error());
    auto stream = co_await conn->accept_bidi_stream();
    if (!stream) co_return fail(stream.error());
    std::uint8_t byte = 0;
    auto n = co_await stream->recv.read_some(std::span<std::uint8_t>(&byte, 1));
    if (!n) co_return fail(n.error());
    co_return Clock::now();
}

boost::asio::awaitable<Result<void>> write_line(quic::Connection conn) {
    auto stream = co_await conn.open_bidi_stream();
    if (!stream) co_return fail(stream.error());
    co_return co_await stream->send.write_all(std::string_view("AUTH bench-key\n"));
}

void BM_QuicConnect(benchmark::State& state) {
    const int arm = static_cast<int>(state.range(0));
    ::setenv("SSL_CERT_FILE", simkit::shared_test_ca().ca_cert.c_str(), 1);
    Runtime runtime(3);
    double handshake_us = 0, after_us = 0;
    for (auto _ : state) {
        SpawnTogether client_side;
        std::optional<Result<quic::Server>> server;
        std::future<Result<Clock::time_point>> received;
        {
            SpawnTogether server_side;
            server = open_server();
            if (*server && arm != 0)
                received = boost::asio::co_spawn(make_worker_strand(), first_byte(**server),
                                                 boost::asio::use_future);
        }
        if (!*server) {
            state.SkipWithError("server set-up failed");
            return;
        }
        const auto t0 = Clock::now();
        Result<quic::Endpoint> endpoint = fail("no endpoint");
        if (arm == 2) {
            auto config = build_quic_client_config(RELAY_ALPN);
            if (config) endpoint = open_quic_endpoint(std::move(*config));
        } else {
            endpoint = quic::Endpoint::open(ready_config(),
                                            quic::UdpEndpoint(boost::asio::ip::udp::v4(), 0));
        }
        if (!endpoint) {
            state.SkipWithError("client set-up failed");
            return;
        }
        auto conn = endpoint->connect((*server)->local_address(), "127.0.0.1");
        if (!conn || !block_on(conn->handshake())) {
            state.SkipWithError("handshake failed");
            return;
        }
        const auto t1 = Clock::now();
        handshake_us += std::chrono::duration<double, std::micro>(t1 - t0).count();
        if (arm != 0) {
            auto written = block_on(write_line(*conn));
            auto at = received.get();
            if (!written || !at) {
                state.SkipWithError("first line not received");
                return;
            }
            after_us += std::chrono::duration<double, std::micro>(*at - t1).count();
        }
        conn->close(0, "done");
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["handshake_us"] = handshake_us / n;
    state.counters["after_handshake_us"] = after_us / n;
}
BENCHMARK(BM_QuicConnect)
    ->ArgNames({"arm"})
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
