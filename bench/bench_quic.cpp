// Depth updates per second from the fake relay over QUIC datagrams, through the QUIC relay
// client, dispatch, the depth channel and the depth forwarder into an OrderBook. Every
// update is counted; datagrams dropped by the QUIC layer are reported separately.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "feed/forwarders.hpp"
#include "fixtures/quic_relay/fake_quic_relay.hpp"
#include "fixtures/test_ca/test_ca.hpp"
#include "relay/quic_client.hpp"

namespace {

using namespace tarnwick;
using namespace std::chrono_literals;

void BM_QuicDepthUpdates(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    ::setenv("SSL_CERT_FILE", test::shared_test_ca().ca_cert.c_str(), 1);
    Runtime runtime(3);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<test::RelayFrame> batch;
        batch.reserve(frames);
        for (int i = 0; i < frames; ++i)
            batch.push_back({test::RelayFrame::Kind::Datagram,
                             test::depth_frame(i + 1, i % 40, i % 2 ? "bid" : "ask",
                                               10.0 + (i % 40) * 0.01, 100 + i % 7)});
        test::FakeQuicRelay relay;
        auto [tx, rx] = make_shutdown_signal();
        auto channels =
            spawn_quic_relay_client(relay.url(), "ABAT", std::nullopt, false, std::move(rx));
        auto book = make_shared_locked<OrderBook>("ABAT");
        auto done = boost::asio::co_spawn(make_worker_strand(),
                                          forward_depth_updates(std::move(channels.depth_rx), book),
                                          boost::asio::use_future);
        while (!channels.connected->load()) std::this_thread::sleep_for(1ms);
        state.ResumeTiming();

        const auto t0 = std::chrono::steady_clock::now();
        relay.send(0, std::move(batch));
        const auto deadline = t0 + 20s;
        std::uint64_t applied = 0;
        for (;;) {
            {
                std::lock_guard lock(book->mutex);
                applied = book->value.update_count;
            }
            if (applied >= static_cast<std::uint64_t>(frames) ||
                std::chrono::steady_clock::now() > deadline)
                break;
            std::this_thread::sleep_for(200us);
        }
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        state.counters["updates"] = static_cast<double>(applied);
        state.counters["updates_per_s"] = static_cast<double>(applied) / secs;
        state.counters["lost"] = static_cast<double>(frames) - static_cast<double>(applied);
        tx.send(true);
        tx.reset();
        done.wait_for(5s);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_QuicDepthUpdates)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
