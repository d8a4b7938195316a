// Depth updates per second from the fake WebSocket relay through the relay client, the
// dispatch, the depth channel and a drain into an OrderBook; every item is counted.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "core/shutdown.hpp"
#include "fixtures/ws_relay/fake_ws_server.hpp"
#include "fixtures/ws_relay/l2_frames.hpp"
#include "market/order_book.hpp"
#include "relay/ws_client.hpp"

namespace {

using namespace tarnwick;
using namespace std::chrono_literals;

boost::asio::awaitable<std::size_t> drain(Receiver<DepthUpdate>* rx, OrderBook* book,
                                          std::size_t count) {
    std::size_t got = 0;
    while (got < count) {
        auto update = co_await rx->recv();
        if (!update) break;
        book->apply_update(*update);
        ++got;
    }
    co_return got;
}

void BM_WsDepthUpdates(benchmark::State& state) {
    Runtime runtime(2);
    fixtures::FakeWsServer server;
    auto [stop, rx] = make_shutdown_signal();
    auto relay =
        spawn_ws_relay_client(server.url("/api/ws/l2"), "ABAT", std::nullopt, false, std::move(rx));
    auto session = server.wait_session(0, 5s);
    if (!session || !session->wait_texts(1, 5s)) {
        state.SkipWithError("relay client did not connect");
        return;
    }
    const std::size_t per_round = static_cast<std::size_t>(state.range(0));
    std::vector<std::string> frames;
    frames.reserve(per_round);
    for (std::size_t i = 0; i < per_round; ++i)
        frames.push_back(fixtures::depth_frame(
            i + 1, static_cast<std::int32_t>(i % 20), i % 3 == 2 ? 2 : 1, i % 2 ? "bid" : "ask",
            100.0 + static_cast<double>(i % 20) * 0.01, 100, "ARCA"));
    OrderBook book("ABAT");
    std::size_t total = 0;
    for (auto _ : state) {
        session->send_binaries(frames);
        std::size_t got = block_on(drain(&relay.depth_rx, &book, per_round));
        if (got != per_round) {
            state.SkipWithError("updates lost");
            break;
        }
        total += got;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(total));
    stop.send(true);
}
BENCHMARK(BM_WsDepthUpdates)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
