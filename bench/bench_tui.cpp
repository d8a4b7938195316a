// Frame cost of the display with a deep book, and the bytes the flush writes when one
// ladder level changes compared with a full repaint.

#include <benchmark/benchmark.h>

#include "config/args.hpp"
#include "feed/state.hpp"
#include "term/backend.hpp"
#include "term/terminal.hpp"
#include "tui/frame.hpp"

namespace {

using namespace tarnwick;

// Discards the output, counting its bytes.
class NullBackend final : public term::Backend {
  public:
    Result<void> enable_raw_mode() override { return {}; }
    Result<void> disable_raw_mode() override { return {}; }
    Result<void> write(std::string_view bytes) override {
        written += bytes.size();
        return {};
    }
    Result<term::Size> size() override { return term::Size{200, 60}; }
    Result<bool> poll(std::chrono::milliseconds) override { return false; }
    Result<term::Event> read() override { return fail("no input"); }
    [[nodiscard]] bool colors() const override { return true; }
    std::size_t written = 0;
};

constexpr const char* EXCHANGES[] = {"ARCA", "NSDQ", "BATS", "EDGX", "IEX", "MEMX", "", "NYSE"};

// `rows` rows per side, four rows to a price level, a full tape and price history.
FeedState deep_state(std::size_t depth, int rows = 1000) {
    Args args;
    args.depth = depth;
    args.ibkr_rows = rows;
    args.chart = true;
    FeedState s = new_feed_state("AAPL", args).state;
    s.connected = std::make_shared<std::atomic<bool>>(true);
    auto& book = s.book->value;
    for (int i = 0; i < rows; ++i) {
        const double step = (i / 4) * 0.01;
        book.apply_update(DepthUpdate{EXCHANGES[i % 8], 150.00 - step, 100 + (i * 37) % 900, i,
                                      BookSide::Bid, DepthOperation::Insert});
        book.apply_update(DepthUpdate{EXCHANGES[(i + 3) % 8], 150.01 + step, 100 + (i * 53) % 900,
                                      i, BookSide::Ask, DepthOperation::Insert});
    }
    for (int i = 0; i < 200; ++i)
        s.trade_tape->value.push_back(
            TradePrint{"09:30:00", "NSDQ", 150.0 + (i % 7) * 0.01, 100 + i});
    for (int i = 0; i < 300; ++i) s.price_history->value.push_back(150.0 + (i % 13) * 0.01);
    s.volume->value = 12'345'678;
    s.vwap->value = 150.02;
    s.contract->value = ContractSummary{"Apple Inc", "Technology", "Computers"};
    return s;
}

void change_level(FeedState& s, std::int64_t size) {
    std::lock_guard lock(s.book->mutex);
    s.book->value.apply_update(
        DepthUpdate{"ARCA", 150.00 - 0.02, size, 8, BookSide::Bid, DepthOperation::Update});
}

// One frame after one depth update: levels rebuilt, metrics advanced, panels drawn, diff
// and flush. Arguments: display depth, rows per side.
void BM_DrawFrame(benchmark::State& st) {
    FeedState s = deep_state(static_cast<std::size_t>(st.range(0)), static_cast<int>(st.range(1)));
    NullBackend backend;
    term::Terminal terminal(backend);
    std::uint64_t seen = 0;
    MetricsSnapshot snap;
    const UiMode mode;
    (void)draw_frame(terminal, s, seen, snap, mode);
    std::int64_t size = 100;
    for (auto _ : st) {
        change_level(s, size = size % 900 + 1);
        auto r = draw_frame(terminal, s, seen, snap, mode);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_DrawFrame)
    ->Args({10, 1000})
    ->Args({50, 1000})
    ->Args({10, 100000})
    ->Unit(benchmark::kMicrosecond);

// Bytes of the flush after one ladder level's size changed, against a full repaint.
void BM_FlushBytesOneLevel(benchmark::State& st) {
    FeedState s = deep_state(static_cast<std::size_t>(st.range(0)));
    NullBackend backend;
    term::Terminal terminal(backend);
    std::uint64_t seen = 0;
    MetricsSnapshot snap;
    const UiMode mode;
    (void)draw_frame(terminal, s, seen, snap, mode);
    const double full = static_cast<double>(terminal.last_flush_bytes());
    double changed_total = 0;
    std::int64_t frames = 0;
    std::int64_t size = 100;
    for (auto _ : st) {
        // The metrics line also changes with the book; it is part of what one update costs.
        change_level(s, size = size % 900 + 1);
        (void)draw_frame(terminal, s, seen, snap, mode);
        changed_total += static_cast<double>(terminal.last_flush_bytes());
        ++frames;
    }
    st.counters["full_repaint_bytes"] = full;
    st.counters["one_level_bytes"] = changed_total / static_cast<double>(frames);
    st.counters["percent_of_full"] = 100.0 * changed_total / static_cast<double>(frames) / full;
}
BENCHMARK(BM_FlushBytesOneLevel)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
