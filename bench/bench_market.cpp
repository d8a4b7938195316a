// Decoding of typical relay frames, and the per-frame book work of the display
// (apply updates, then aggregate both sides).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "market/decode.hpp"
#include "market/msgpack_writer.hpp"
#include "market/order_book.hpp"

namespace tarnwick {
namespace {

using testing::MsgpackWriter;

// clang-format off
std::vector<std::uint8_t> depth_frame() {
    MsgpackWriter w;
    w.fixmap(9)
        .key("seq").u32(123456)
        .key("type").str("depth")
        .key("symbol").str("AAPL")
        .key("position").fixint(3)
        .key("operation").fixint(1)
        .key("side").str("bid")
        .key("price").f64(189.25)
        .key("size").u16(300)
        .key("exchange").str("NSDQ");
    return w.bytes;
}

std::vector<std::uint8_t> trade_frame() {
    MsgpackWriter w;
    w.fixmap(7)
        .key("seq").u32(123457)
        .key("type").str("trade")
        .key("symbol").str("AAPL")
        .key("time").str("2026-12-15T14:30:00.123Z")
        .key("price").f64(189.27)
        .key("size").fixint(100)
        .key("exchange").str("ARCA");
    return w.bytes;
}

// 20 rows per side, as maps (the relay's usual form).
std::vector<std::uint8_t> snapshot_frame() {
    MsgpackWriter w;
    w.fixmap(5).key("seq").u32(99).key("type").str("snapshot").key("symbol").str("AAPL");
    for (const char* side : {"bids", "asks"}) {
        w.key(side).array(20);
        for (int i = 0; i < 20; ++i) {
            const bool bid = side[0] == 'b';
            w.fixmap(5)
                .key("position").fixint(static_cast<std::uint8_t>(i))
                .key("side").str(bid ? "bid" : "ask")
                .key("price").f64(bid ? 189.25 - 0.01 * i : 189.26 + 0.01 * i)
                .key("size").u16(static_cast<std::uint16_t>(100 + 10 * i))
                .key("exchange").str(i % 2 ? "ARCA" : "NSDQ");
        }
    }
    return w.bytes;
}
// clang-format on

void decode(benchmark::State& state, const std::vector<std::uint8_t>& frame) {
    for (auto _ : state) {
        auto result = decode_l2_envelope(frame);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void BM_DecodeDepth(benchmark::State& state) {
    decode(state, depth_frame());
}
void BM_DecodeTrade(benchmark::State& state) {
    decode(state, trade_frame());
}
void BM_DecodeSnapshot20(benchmark::State& state) {
    decode(state, snapshot_frame());
}
BENCHMARK(BM_DecodeDepth);
BENCHMARK(BM_DecodeTrade);
BENCHMARK(BM_DecodeSnapshot20);

// A book with `rows` rows per side, several exchanges per price; each iteration applies
// one update (as the depth forwarder does) and builds both ladders (as a frame does).
void BM_ApplyAndAggregate(benchmark::State& state) {
    const auto rows = static_cast<std::int32_t>(state.range(0));
    const char* exchanges[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX"};
    OrderBook book("AAPL");
    for (std::int32_t i = 0; i < rows; ++i) {
        const double offset = 0.01 * (i / 3);
        book.apply_update(DepthUpdate{exchanges[i % 5], 189.25 - offset, 100 + i, i, BookSide::Bid,
                                      DepthOperation::Insert});
        book.apply_update(DepthUpdate{exchanges[i % 5], 189.26 + offset, 100 + i, i, BookSide::Ask,
                                      DepthOperation::Insert});
    }
    std::mt19937 rng(42);
    std::uniform_int_distribution<std::int32_t> position(0, rows - 1);
    for (auto _ : state) {
        const std::int32_t p = position(rng);
        book.apply_update(DepthUpdate{"NSDQ", 189.25 - 0.01 * (p / 3), 200, p, BookSide::Bid,
                                      DepthOperation::Update});
        auto bids = aggregate_levels(book.bids, 20, LevelOrder::HighestFirst);
        auto asks = aggregate_levels(book.asks, 20, LevelOrder::LowestFirst);
        benchmark::DoNotOptimize(bids);
        benchmark::DoNotOptimize(asks);
    }
}
BENCHMARK(BM_ApplyAndAggregate)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
}  // namespace tarnwick

BENCHMARK_MAIN();
