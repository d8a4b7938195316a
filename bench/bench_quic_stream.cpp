// QUIC stream bulk throughput of the QUIC layer alone, with UDP segmentation offload (GSO
// and GRO) on and off in the same run.
//
// BM_QuicStreamBulk/offload/write: a client writes 64 MB on one bidirectional stream in
// `write`-byte writes; the server reads to the end of the stream. Counters: MB_per_s,
// cpu_ms_per_MB (the whole process, both sides together), pkts_per_send and
// bytes_per_pkt (the sending client's socket).
//
// Both sides run in this process, so compare the arms of one run only. Interleave them:
//   taskset -c N bench_quic_stream --benchmark_repetitions=3 \
//     --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "quic/quic.hpp"
#include "simkit/test_ca.hpp"

namespace {

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

// 64 * 1024 * 1024 = 67,108,864 bytes per iteration; the MB counters divide by 1e6, so each
// iteration counts as about 67.1 MB.
constexpr std::size_t kBulkBytes = 64 * 1024 * 1024;

// Returns success for every chain and host name, so the client accepts the test CA's leaf without
// loading any root.
class TrustAll final : public quic::CertificateVerifier {
  public:
    Result<void> verify_server_certificate(std::span<const std::span<const std::uint8_t>>,
                                           std::string_view) const override {
        return {};
    }
};

// User plus system time of the whole process from getrusage, in seconds: 2 s and 500000 us give
// 2.5. Every thread is included, so client and server work are summed.
double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// A server on 127.0.0.1, with offload on or off.
Result<quic::Server> open_server(bool offload) {
    const auto& ca = simkit::shared_test_ca();
    quic::ServerConfig sc;
    sc.alpn = {"bench"};
    sc.certificate_file = ca.leaf_cert.string();
    sc.private_key_file = ca.leaf_key.string();
    sc.transport.udp_offload = offload;
    // Port 0 lets the OS choose a free port; the caller reads it back through local_address()
    // before connecting.
    return quic::Server::bind(sc, quic::UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
}

// A client endpoint, with offload on or off.
Result<quic::Endpoint> open_client(bool offload) {
    quic::ClientConfig cc;
    cc.alpn = {"bench"};
    cc.tls_priority = quic::default_server_tls_priority();
    cc.verifier = std::make_shared<TrustAll>();
    cc.transport.udp_offload = offload;
    // Binds any IPv4 address on an OS-chosen port.
    return quic::Endpoint::open(cc, quic::UdpEndpoint(boost::asio::ip::udp::v4(), 0));
}

// Accepts one connection and its first bidirectional stream, then counts bytes until read_some
// returns 0, the end of the stream. Any failure is returned as the error. The caller compares the
// total with kBulkBytes.
boost::asio::awaitable<Result<std::uint64_t>> read_stream_to_end(quic::Server server) {
    auto conn = co_await server.accept();
    if (!conn) co_return fail(conn.error());
    auto stream = co_await conn->accept_bidi_stream();
    if (!stream) co_return fail(stream.error());
    // The bytes are only counted, never checked.
    std::vector<std::uint8_t> buffer(256 * 1024);
    std::uint64_t total = 0;
    for (;;) {
        auto n = co_await stream->recv.read_some(buffer);
        if (!n) co_return fail(n.error());
        if (*n == 0) break;
        total += *n;
    }
    co_return total;
}

// Writes the same chunk until `sent` reaches kBulkBytes. Both registered sizes divide 64 MiB
// exactly: 8192 takes 8192 writes and 65536 takes 1024.
boost::asio::awaitable<Result<void>> write_stream(quic::Connection conn, std::size_t write) {
    auto stream = co_await conn.open_bidi_stream();
    if (!stream) co_return fail(stream.error());
    const std::vector<std::uint8_t> chunk(write, 0x5a);
    for (std::size_t sent = 0; sent < kBulkBytes; sent += write) {
        auto written = co_await stream->send.write_all(chunk);
        if (!written) co_return written;
    }
    // finish() ends the stream, and the server's read_some then returns 0.
    co_return stream->send.finish();
}

// range(0) is the offload flag and range(1) the write size. Every iteration builds a fresh client,
// server and connection outside the timed window. Time and CPU are summed in `seconds` and `cpu`
// rather than read from the framework's timer.
void BM_QuicStreamBulk(benchmark::State& state) {
    const bool offload = state.range(0) != 0;
    const auto write = static_cast<std::size_t>(state.range(1));
    Runtime runtime(3);
    double seconds = 0, cpu = 0;
    // Sums the client endpoint's send-counter deltas over the timed windows only.
    quic::UdpSendStats stats;
    for (auto _ : state) {
        // Each side on a worker of its own, as a relay and its client in two processes.
        SpawnTogether client_side;
        auto endpoint = open_client(offload);
        // Kept in an optional so it is assigned inside the inner scope and outlives it.
        std::optional<Result<quic::Server>> server;
        std::future<Result<std::uint64_t>> received;
        {
            // The scope closes server_side before the client connects, so only the bind and the
            // reader's spawn fall under it.
            SpawnTogether server_side;
            server = open_server(offload);
            // The reader starts before the connect, so accept() is already waiting. use_future
            // yields the future that received.get() blocks on.
            if (*server)
                received = boost::asio::co_spawn(make_worker_strand(), read_stream_to_end(**server),
                                                 boost::asio::use_future);
        }
        if (!*server || !endpoint) {
            state.SkipWithError("set-up failed");
            return;
        }
        auto conn = endpoint->connect((*server)->local_address(), "127.0.0.1");
        // The handshake completes before t0, so it is not timed.
        if (!conn || !block_on(conn->handshake())) {
            state.SkipWithError("handshake failed");
            return;
        }
        const auto before = endpoint->send_stats();
        const double cpu0 = cpu_seconds();
        const auto t0 = Clock::now();
        auto written = block_on(write_stream(*conn, write));
        // Waits until the server has read everything, so the window ends when the last byte
        // arrives, not when the writes were buffered.
        auto total = received.get();
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        cpu += cpu_seconds() - cpu0;
        const auto after = endpoint->send_stats();
        stats.sends += after.sends - before.sends;
        stats.packets += after.packets - before.packets;
        stats.bytes += after.bytes - before.bytes;
        // The writer's error is reported first, then the reader's, then a byte total that differs
        // from kBulkBytes.
        if (!written || !total || *total != kBulkBytes) {
            state.SkipWithError(!written ? written.error().message().c_str()
                                : !total ? total.error().message().c_str()
                                         : "short read");
            return;
        }
        conn->close(0, "done");
    }
    // With 3 iterations: 3 × 67,108,864 / 1e6 ≈ 201.3 MB.
    const double mb = static_cast<double>(state.iterations() * kBulkBytes) / 1e6;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulkBytes));
    state.counters["MB_per_s"] = seconds > 0 ? mb / seconds : 0.0;
    state.counters["cpu_ms_per_MB"] = cpu * 1e3 / mb;
    // For example, 40000 packets over 1000 sends give 40. A zero denominator yields 0 instead of
    // dividing.
    state.counters["pkts_per_send"] =
        stats.sends ? static_cast<double>(stats.packets) / static_cast<double>(stats.sends) : 0;
    state.counters["bytes_per_pkt"] =
        stats.packets ? static_cast<double>(stats.bytes) / static_cast<double>(stats.packets) : 0;
}
// Three arms: offload off at 8 KiB writes, and on at 8 KiB and 64 KiB. Each runs a fixed 3
// iterations on wall-clock time.
BENCHMARK(BM_QuicStreamBulk)
    ->ArgNames({"offload", "write"})
    ->Args({0, 8192})
    ->Args({1, 8192})
    ->Args({1, 65536})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Echoes every byte of the first stream back on it.
boost::asio::awaitable<void> echo_stream(quic::Server server) {
    // Echoes until a read error, the end of the stream or a failed write. It then finishes its
    // send side and waits for the client to close, which the round-trip benchmark does after its
    // loop.
    auto conn = co_await server.accept();
    if (!conn) co_return;
    auto stream = co_await conn->accept_bidi_stream();
    if (!stream) co_return;
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
        auto n = co_await stream->recv.read_some(buffer);
        if (!n || *n == 0) break;
        // Sends back only the n bytes read, not the whole buffer.
        if (!co_await stream->send.write_all(std::span<const std::uint8_t>(buffer.data(), *n)))
            break;
    }
    (void)stream->send.finish();
    co_await conn->wait_closed();
}

// Each sample is one 100-byte write followed by read_exact of 100 bytes, in microseconds. The
// stream is passed by pointer so that one stream serves every iteration.
boost::asio::awaitable<Result<std::vector<double>>> ping(quic::BidiStream* stream, int count) {
    std::vector<std::uint8_t> msg(100, 0x42), back(100);
    std::vector<double> us;
    for (int i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        if (auto w = co_await stream->send.write_all(msg); !w) co_return fail(w.error());
        // read_exact waits for all 100 bytes, even when they come back across several echo writes.
        if (auto r = co_await stream->recv.read_exact(back); !r) co_return fail(r.error());
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    co_return us;
}

// BM_QuicStreamRoundTrip: 100-byte request/response round trips on one stream.
void BM_QuicStreamRoundTrip(benchmark::State& state) {
    const bool offload = state.range(0) != 0;
    Runtime runtime(3);
    // Each side on a worker of its own, as a relay and its client in two processes.
    SpawnTogether client_side;
    auto endpoint = open_client(offload);
    std::optional<Result<quic::Server>> server;
    {
        SpawnTogether server_side;
        server = open_server(offload);
        if (*server) spawn(echo_stream(**server));
    }
    if (!*server || !endpoint) {
        state.SkipWithError("set-up failed");
        return;
    }
    auto conn = endpoint->connect((*server)->local_address(), "127.0.0.1");
    if (!conn || !block_on(conn->handshake())) {
        state.SkipWithError("handshake failed");
        return;
    }
    // Opened once, before the loop; echo_stream accepts this stream.
    auto stream = block_on(conn->open_bidi_stream());
    if (!stream) {
        state.SkipWithError("no stream");
        return;
    }
    std::vector<double> all;
    for (auto _ : state) {
        auto us = block_on(ping(&*stream, 200));
        if (!us) {
            state.SkipWithError(us.error().message().c_str());
            return;
        }
        // Drops the first sample of each batch of 200. Five iterations leave 5 × 199 = 995
        // samples.
        all.insert(all.end(), us->begin() + 1, us->end());
    }
    std::sort(all.begin(), all.end());
    // With 995 samples, p50 is index 497 and p99 is index 995 * 99 / 100 = 985.
    state.counters["p50_us"] = all[all.size() / 2];
    state.counters["p99_us"] = all[all.size() * 99 / 100];
    // Closing lets the server's wait_closed return.
    conn->close(0, "done");
}
BENCHMARK(BM_QuicStreamRoundTrip)
    ->ArgName("offload")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
