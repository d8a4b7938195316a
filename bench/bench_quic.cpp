// QUIC throughput.
//
// BM_QuicDepthUpdates: depth updates per second from the fake relay over QUIC datagrams,
// through the QUIC relay client, dispatch, the depth channel and the depth forwarder into
// an OrderBook, with 1, 2 or the default number of worker threads, the relay sending as
// fast as it can or at a fixed rate. Every applied update is counted. Datagrams are
// unreliable: those never applied are reported apart (dgram_dropped, dropped_pct), with
// how many of them the relay's congestion control declared lost (dgram_declared_lost).
//
// BM_QuicStreamBulk: one client writes 64 MB on one bidirectional stream in 8,192-byte
// writes; the server reads to the end of the stream.
//
// BM_QuicDatagramsIntoAFullQueue: datagrams per second into a client that reads none of
// them while the flood lasts (as behind a stream frame still being read), so its receive
// queue is full and every arrival drops one: the cost of the drop policy under a flood.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iterator>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "feed/forwarders.hpp"
#include "quic/quic.hpp"
#include "relay/quic_client.hpp"
#include "relay/quic_config.hpp"
#include "simkit/fake_quic_relay.hpp"
#include "simkit/test_ca.hpp"

namespace {

using namespace tarnwick;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void trust_test_ca() {
    ::setenv("SSL_CERT_FILE", simkit::shared_test_ca().ca_cert.c_str(), 1);
}

std::uint64_t applied_updates(const Shared<OrderBook>& book) {
    std::lock_guard lock(book->mutex);
    return book->value.update_count;
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Sends the frames in 1 ms slices of rate/1000 frames, or all at once when rate is 0.
void send_paced(simkit::FakeQuicRelay& relay, std::vector<simkit::RelayFrame> frames,
                std::uint64_t rate) {
    if (rate == 0) {
        relay.send(0, std::move(frames));
        return;
    }
    const std::size_t slice = std::max<std::size_t>(1, rate / 1000);
    auto next = Clock::now();
    for (std::size_t i = 0; i < frames.size(); i += slice) {
        const std::size_t end = std::min(frames.size(), i + slice);
        std::vector<simkit::RelayFrame> part(std::make_move_iterator(frames.begin() + i),
                                           std::make_move_iterator(frames.begin() + end));
        relay.send(0, std::move(part));
        next += 1ms;
        std::this_thread::sleep_until(next);
    }
}

// Args: frames, worker threads (0: one per hardware thread, the program's default),
// relay send rate in datagrams/s (0: as fast as congestion control lets it).
void BM_QuicDepthUpdates(benchmark::State& state) {
    const auto frames = static_cast<std::uint64_t>(state.range(0));
    const auto threads = static_cast<std::size_t>(state.range(1));
    const auto rate = static_cast<std::uint64_t>(state.range(2));
    trust_test_ca();
    Runtime runtime(threads == 0 ? default_worker_count() : threads);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<simkit::RelayFrame> batch;
        batch.reserve(frames);
        for (std::uint64_t i = 0; i < frames; ++i)
            batch.push_back({simkit::RelayFrame::Kind::Datagram,
                             simkit::depth_frame(i + 1, static_cast<std::int32_t>(i % 40),
                                               i % 2 ? "bid" : "ask", 10.0 + (i % 40) * 0.01,
                                               static_cast<std::int64_t>(100 + i % 7))});
        simkit::FakeQuicRelay relay;
        SpawnTogether one_worker;  // as the viewer places a feed's client and forwarders
        auto [tx, rx] = make_shutdown_signal();
        auto channels =
            spawn_quic_relay_client(relay.url(), "ABAT", std::nullopt, false, std::move(rx));
        auto book = make_shared_locked<OrderBook>("ABAT");
        auto done = boost::asio::co_spawn(make_worker_strand(),
                                          forward_depth_updates(std::move(channels.depth_rx), book),
                                          boost::asio::use_future);
        while (!channels.connected->load()) std::this_thread::sleep_for(1ms);
        state.ResumeTiming();

        const auto t0 = Clock::now();
        const double cpu0 = cpu_seconds();
        std::thread sender([&relay, &batch, rate] { send_paced(relay, std::move(batch), rate); });
        // Done when every update is applied, or when every datagram is accounted for
        // (acknowledged or declared lost) and nothing more arrives for a while.
        std::uint64_t applied = 0;
        auto last_progress = Clock::now();
        const auto deadline = t0 + 60s;
        for (;;) {
            const std::uint64_t now_applied = applied_updates(book);
            const auto now = Clock::now();
            if (now_applied != applied) {
                applied = now_applied;
                last_progress = now;
            }
            if (applied >= frames || now > deadline) break;
            const auto counts = relay.datagram_counts(0);
            if (counts.acked + counts.lost >= frames && now - last_progress > 200ms) break;
            std::this_thread::sleep_for(100us);
        }
        const double cpu = cpu_seconds() - cpu0;
        sender.join();
        const double secs = std::chrono::duration<double>(last_progress - t0).count();
        state.PauseTiming();
        const auto counts = relay.datagram_counts(0);
        state.counters["threads"] = static_cast<double>(runtime.worker_count());
        state.counters["updates"] = static_cast<double>(applied);
        state.counters["updates_per_s"] = secs > 0 ? static_cast<double>(applied) / secs : 0.0;
        state.counters["dgram_dropped"] = static_cast<double>(frames - applied);
        state.counters["dropped_pct"] =
            100.0 * static_cast<double>(frames - applied) / static_cast<double>(frames);
        state.counters["dgram_declared_lost"] = static_cast<double>(counts.lost);
        // Process CPU (the fake relay's sending thread included) per 100k applied updates.
        state.counters["cpu_ms_per_100k"] =
            applied > 0 ? cpu * 1e3 * 1e5 / static_cast<double>(applied) : 0.0;
        tx.send(true);
        tx.reset();
        done.wait_for(5s);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_QuicDepthUpdates)
    ->ArgNames({"frames", "threads", "rate"})
    ->ArgsProduct({{200000, 1000000}, {1, 2, 0}, {0}})
    ->Args({1000000, 1, 200000})
    ->Args({1000000, 2, 200000})
    ->Args({1000000, 0, 200000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// The server side of the flood: waits for the client's go, then sends `count` datagrams
// of `size` bytes (the index in the first bytes) as fast as congestion control lets it.
boost::asio::awaitable<void> flood(quic::Server server, std::uint64_t count, std::size_t size) {
    auto conn = co_await server.accept();
    if (!conn) co_return;
    if (!co_await conn->read_datagram()) co_return;
    quic::Bytes d(size, 0x5a);
    for (std::uint64_t i = 0; i < count; ++i) {
        for (std::size_t b = 0; b < sizeof(i) && b < size; ++b)
            d[b] = static_cast<std::uint8_t>(i >> (8 * b));
        if (!co_await conn->send_datagram_paced(d)) co_return;
    }
    co_await conn->wait_closed();
}

// Args: datagrams sent, payload bytes.
void BM_QuicDatagramsIntoAFullQueue(benchmark::State& state) {
    const auto count = static_cast<std::uint64_t>(state.range(0));
    const auto size = static_cast<std::size_t>(state.range(1));
    trust_test_ca();
    Runtime runtime(2);
    for (auto _ : state) {
        state.PauseTiming();
        const auto& ca = simkit::shared_test_ca();
        quic::ServerConfig sc;
        sc.alpn = {std::string(RELAY_ALPN)};
        sc.certificate_file = ca.leaf_cert.string();
        sc.private_key_file = ca.leaf_key.string();
        auto server = quic::Server::bind(
            sc, quic::UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        auto config = build_quic_client_config(RELAY_ALPN);
        if (!server || !config) {
            state.SkipWithError("set-up failed");
            break;
        }
        auto served = boost::asio::co_spawn(make_worker_strand(), flood(*server, count, size),
                                            boost::asio::use_future);
        auto endpoint = open_quic_endpoint(std::move(*config));
        auto conn = endpoint ? endpoint->connect(server->local_address(), "127.0.0.1")
                             : Result<quic::Connection>(fail("no endpoint"));
        if (!conn || !block_on(conn->handshake())) {
            state.SkipWithError("connect failed");
            break;
        }
        state.ResumeTiming();

        const auto t0 = Clock::now();
        const double cpu0 = cpu_seconds();
        (void)conn->send_datagram(quic::Bytes{1});
        const auto deadline = t0 + 60s;
        while (conn->datagrams_received() < count && Clock::now() < deadline)
            std::this_thread::sleep_for(100us);
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpu = cpu_seconds() - cpu0;
        state.PauseTiming();
        const auto received = conn->datagrams_received();
        state.counters["received_per_s"] = secs > 0 ? static_cast<double>(received) / secs : 0.0;
        state.counters["dropped"] = static_cast<double>(conn->datagrams_dropped());
        // Process CPU (the sending side included) per 100k datagrams received.
        state.counters["cpu_ms_per_100k"] =
            received > 0 ? cpu * 1e3 * 1e5 / static_cast<double>(received) : 0.0;
        conn->close(0, "done");
        served.wait_for(5s);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_QuicDatagramsIntoAFullQueue)
    ->ArgNames({"datagrams", "bytes"})
    ->Args({500000, 100})
    ->Args({200000, 1000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
