// The cost of a logging call site: filtered out by the level pre-check, decided by the
// directive filter, and written as a line to a file.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "log/filter.hpp"
#include "log/log.hpp"
#include "log/writer.hpp"

namespace {

using namespace tarnwick::log;

// A catch-all directive at Error, one for the tarnwick target at info and one for
// tarnwick::ws_client at debug, so the benchmarks have a general rule, a target rule and a more
// specific one to choose between.
LogFilter default_filter() {
    LogFilter f;
    f.add(Directive{std::nullopt, LevelFilter::Error});
    f.add(parse_directive("tarnwick=info").value());
    f.add(parse_directive("tarnwick::ws_client=debug").value());
    return f;
}

// Installs a logger writing to /dev/null for the benchmark's run.
class Installed {
  public:
    Installed() {
        int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        // set_logger hands back the logger it replaces, and the destructor puts that one back when
        // the benchmark's function returns.
        previous_ = set_logger(std::make_shared<FileLogger>(fd, default_filter()));
    }
    ~Installed() { set_logger(previous_); }

  private:
    std::shared_ptr<Logger> previous_;
};

void BM_FilteredOutByLevel(benchmark::State& state) {
    Installed logger;
    int i = 0;
    for (auto _ : state) {
        TW_TRACE("tarnwick::quic_client", "frame {} decoded", i);
        // Changing the argument each iteration keeps the counter live so the loop is not folded
        // away.
        benchmark::DoNotOptimize(++i);
    }
}
BENCHMARK(BM_FilteredOutByLevel);

void BM_FilterDecision(benchmark::State& state) {
    const auto filter = default_filter();
    for (auto _ : state) {
        // Two lookups per iteration: one target has its own directive and one does not, so the
        // figure covers both paths.
        benchmark::DoNotOptimize(filter.enabled(Level::Debug, "tarnwick::quic_client"));
        benchmark::DoNotOptimize(filter.enabled(Level::Debug, "tarnwick::ws_client"));
    }
}
BENCHMARK(BM_FilterDecision);

void BM_DroppedAfterFilter(benchmark::State& state) {
    Installed logger;
    int i = 0;
    for (auto _ : state) {
        TW_DEBUG("tarnwick::quic_client", "frame {} decoded", i);
        benchmark::DoNotOptimize(++i);
    }
}
BENCHMARK(BM_DroppedAfterFilter);

void BM_WrittenLine(benchmark::State& state) {
    Installed logger;
    int i = 0;
    for (auto _ : state) {
        // Each iteration formats and writes a whole line, and /dev/null leaves only the formatting
        // and the write call to measure.
        TW_INFO("tarnwick_tui", "QUIC relay mode: {} #{}", "quic://relay.pelorin.example:4433", i);
        ++i;
    }
}
BENCHMARK(BM_WrittenLine);

}  // namespace

BENCHMARK_MAIN();
