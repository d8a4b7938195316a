// Depth updates per second from the fake WebSocket relay through the relay client, the
// dispatch, the depth channel and the depth forwarder into the order book; every update is
// counted. Run with 1, 2 and the default number of worker threads (0 = one per hardware
// thread). cpu_us_per_100k is the whole process's CPU time (the fake relay's writing
// thread included) per 100 000 updates.

#include <benchmark/benchmark.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "core/shutdown.hpp"
#include "feed/forwarders.hpp"
#include "feed/locked.hpp"
#include "market/order_book.hpp"
#include "relay/ws_client.hpp"
#include "simkit/fake_ws_server.hpp"
#include "simkit/l2_frames.hpp"

namespace {

using namespace tarnwick;
using namespace std::chrono_literals;

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::uint64_t applied(const Shared<OrderBook>& book) {
    std::lock_guard lock(book->mutex);
    return book->value.update_count;
}

void BM_WsDepthUpdates(benchmark::State& state) {
    const auto threads = static_cast<std::size_t>(state.range(1));
    Runtime runtime(threads == 0 ? std::max(1u, std::thread::hardware_concurrency()) : threads);
    simkit::FakeWsServer server;
    SpawnTogether one_worker;  // as the viewer places a feed's client and forwarders
    auto [stop, rx] = make_shutdown_signal();
    auto relay =
        spawn_ws_relay_client(server.url("/api/ws/l2"), "ABAT", std::nullopt, false, std::move(rx));
    auto session = server.wait_session(0, 5s);
    if (!session || !session->wait_texts(1, 5s)) {
        state.SkipWithError("relay client did not connect");
        return;
    }
    auto book = make_shared_locked<OrderBook>("ABAT");
    spawn(forward_depth_updates(std::move(relay.depth_rx), book));

    const std::size_t per_round = static_cast<std::size_t>(state.range(0));
    std::vector<std::string> frames;
    frames.reserve(per_round);
    for (std::size_t i = 0; i < per_round; ++i)
        frames.push_back(simkit::depth_frame(
            i + 1, static_cast<std::int32_t>(i % 20), i % 3 == 2 ? 2 : 1, i % 2 ? "bid" : "ask",
            100.0 + static_cast<double>(i % 20) * 0.01, 100, "ARCA"));
    std::uint64_t expected = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double cpu_before = process_cpu_seconds();
        session->send_binaries(frames);
        expected += per_round;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (applied(book) < expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50us);
        cpu += process_cpu_seconds() - cpu_before;
        if (applied(book) != expected) {
            state.SkipWithError("updates lost");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(expected));
    if (expected > 0) state.counters["cpu_us_per_100k"] = cpu * 1e6 / (expected / 1e5);
    state.counters["threads"] = static_cast<double>(runtime.worker_count());
    stop.send(true);
}
BENCHMARK(BM_WsDepthUpdates)
    ->ArgNames({"updates", "threads"})
    ->Args({100000, 1})
    ->Args({100000, 2})
    ->Args({100000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
