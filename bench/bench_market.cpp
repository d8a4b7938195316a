// Decoding of typical relay frames, and the per-frame book work of the display
// (apply updates, then read both ladders). Each figure has its anchor in the same run: the
// buffered reader for decoding, the full rebuild of the levels for the book.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/allocator.hpp"
#include "market/decode.hpp"
#include "market/decode_paths.hpp"
#include "market/order_book.hpp"
#include "simkit/frame_encoder.hpp"

namespace tarnwick {
namespace {

// Each frame keeps the bytes its figures have always been measured on: the relay's
// shortest forms, and the wider integers that a `FrameStyle` names.
std::vector<std::uint8_t> depth_frame() {
    return simkit::encode_frame(123456, Depth{.symbol = "AAPL",
                                              .position = 3,
                                              .operation = 1,
                                              .side = "bid",
                                              .price = 189.25,
                                              .size = 300,
                                              .exchange = "NSDQ"});
}

std::vector<std::uint8_t> trade_frame() {
    return simkit::encode_frame(123457, Trade{.symbol = "AAPL",
                                              .time = "2026-12-15T14:30:00.123Z",
                                              .price = 189.27,
                                              .size = 100,
                                              .exchange = "ARCA"});
}

// `rows` rows per side at one price step from the middle.
template <class Row>
Snapshot snapshot(int rows, Row row) {
    Snapshot s{.symbol = "AAPL", .bids = {}, .asks = {}};
    for (int i = 0; i < rows; ++i) {
        s.bids.push_back(row(i, true));
        s.asks.push_back(row(i, false));
    }
    return s;
}

// 20 rows per side, as maps (the relay's usual form).
std::vector<std::uint8_t> snapshot_frame() {
    const auto row = [](int i, bool bid) {
        return SnapshotEntry{.position = i,
                             .side = bid ? "bid" : "ask",
                             .price = bid ? 189.25 - 0.01 * i : 189.26 + 0.01 * i,
                             .size = 100 + 10 * i,
                             .exchange = i % 2 ? "ARCA" : "NSDQ"};
    };
    const simkit::FrameStyle style{
        .widths = {{"seq", simkit::IntWidth::Bits32}, {"size", simkit::IntWidth::Bits16}}};
    return simkit::encode_frame(99, snapshot(20, row), style);
}

// `rows` rows per side, as sequences.
std::vector<std::uint8_t> snapshot_rows_frame(int rows) {
    const auto row = [](int i, bool bid) {
        return SnapshotEntry{.position = i,
                             .side = bid ? "bid" : "ask",
                             .price = 189.25 + 0.01 * i,
                             .size = 100 + i,
                             .exchange = "NSDQ"};
    };
    const simkit::FrameStyle style{.rows = simkit::RowForm::Sequence,
                                   .widths = {{"seq", simkit::IntWidth::Bits32},
                                              {"position", simkit::IntWidth::Bits16},
                                              {"size", simkit::IntWidth::Bits16}}};
    return simkit::encode_frame(99, snapshot(rows, row), style);
}

template <class Decode>
void decode_with(benchmark::State& state, const std::vector<std::uint8_t>& frame, Decode read) {
    for (auto _ : state) {
        auto result = read(frame);
        if (!result) state.SkipWithError("frame failed to decode");
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void decode(benchmark::State& state, const std::vector<std::uint8_t>& frame) {
    decode_with(state, frame, [](const auto& f) { return decode_l2_envelope(f); });
}
// The anchor: every frame through the buffered reader.
void decode_buffered(benchmark::State& state, const std::vector<std::uint8_t>& frame) {
    decode_with(state, frame, [](const auto& f) { return l2::read_buffered(f, kL2DepthLimit); });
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
void BM_DecodeBufferedDepth(benchmark::State& state) {
    decode_buffered(state, depth_frame());
}
void BM_DecodeBufferedTrade(benchmark::State& state) {
    decode_buffered(state, trade_frame());
}
void BM_DecodeBufferedSnapshot20(benchmark::State& state) {
    decode_buffered(state, snapshot_frame());
}
void BM_DecodeSnapshotRows(benchmark::State& state) {
    decode(state, snapshot_rows_frame(static_cast<int>(state.range(0))));
}
void BM_DecodeBufferedSnapshotRows(benchmark::State& state) {
    decode_buffered(state, snapshot_rows_frame(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_DecodeDepth);
BENCHMARK(BM_DecodeBufferedDepth);
BENCHMARK(BM_DecodeTrade);
BENCHMARK(BM_DecodeBufferedTrade);
BENCHMARK(BM_DecodeSnapshot20);
BENCHMARK(BM_DecodeBufferedSnapshot20);
BENCHMARK(BM_DecodeSnapshotRows)->Arg(100)->Arg(300)->Arg(1000)->Arg(3000);
BENCHMARK(BM_DecodeBufferedSnapshotRows)->Arg(100)->Arg(1000);

// A book with `rows` rows per side, several exchanges per price; each iteration applies
// one update (as the depth forwarder does) and reads what a frame reads: both ladders at
// depth 20, the best bid and the spread.
template <class ReadFrame>
void apply_and_read(benchmark::State& state, ReadFrame read_frame) {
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
        read_frame(book);
    }
}

void BM_ApplyAndAggregate(benchmark::State& state) {
    apply_and_read(state, [](const OrderBook& book) {
        auto bids = book.levels(BookSide::Bid, 20, LevelOrder::HighestFirst);
        auto asks = book.levels(BookSide::Ask, 20, LevelOrder::LowestFirst);
        benchmark::DoNotOptimize(bids);
        benchmark::DoNotOptimize(asks);
        benchmark::DoNotOptimize(book.max_row_price(BookSide::Bid));
        benchmark::DoNotOptimize(book.spread());
    });
}
// The anchor: the levels rebuilt from every row, as before the book kept them.
void BM_ApplyAndAggregateRebuilt(benchmark::State& state) {
    apply_and_read(state, [](const OrderBook& book) {
        auto bids = aggregate_levels(book.bids, 20, LevelOrder::HighestFirst);
        auto asks = aggregate_levels(book.asks, 20, LevelOrder::LowestFirst);
        benchmark::DoNotOptimize(bids);
        benchmark::DoNotOptimize(asks);
        benchmark::DoNotOptimize(max_row_price(book.bids));
        benchmark::DoNotOptimize(max_row_price(book.asks));
    });
}
BENCHMARK(BM_ApplyAndAggregate)->Arg(10)->Arg(100)->Arg(1000)->Arg(100000);
BENCHMARK(BM_ApplyAndAggregateRebuilt)->Arg(10)->Arg(100)->Arg(1000)->Arg(100000);

}  // namespace
}  // namespace tarnwick

// The viewer's allocator policy, so that frame sizes cost what they cost in the viewer.
int main(int argc, char** argv) {
    tarnwick::tune_allocator();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
