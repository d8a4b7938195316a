// What giving a stopped run's memory back costs (return_free_memory, once per feed run).
// Two worker threads take runs by turns, as feed runs take the runtime's first two
// workers: each run allocates about 4 MB in blocks of a few bytes to a hundred kilobytes
// on its worker's arena, writes them and frees them in a shuffled order. Then the memory
// goes back on that worker, timed, while the benchmark's own thread (the main
// arena's, like the display's) allocates and frees frame-sized blocks over a few
// milliseconds and notes its longest single call (the pause a frame could see) and how
// many took over 100 us. The same window without a return gives those figures' anchor, and
// the same window beside a return with a loop that never allocates tells a wait for the
// allocator (its arena lock) from a pause of the whole thread.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/allocator.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A thread that runs one job at a time, handed over and waited for.
class Worker {
  public:
    Worker() : thread_([this] { loop(); }) {}
    ~Worker() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void run(std::function<void()> job) {
        std::unique_lock lock(mutex_);
        job_ = std::move(job);
        wake_.notify_all();
        done_.wait(lock, [&] { return !job_; });
    }

  private:
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || job_; });
            if (stop_) return;
            job_();
            job_ = nullptr;
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::function<void()> job_;
    bool stop_ = false;
    std::thread thread_;
};

// One run's blocks: mostly small, some of a few kilobytes, a few near a hundred.
void one_run(std::mt19937& rng) {
    std::vector<std::size_t> sizes;
    std::uniform_int_distribution<std::size_t> small(16, 1024), mid(1024, 16 * 1024),
        big(40 * 1024, 120 * 1024);
    for (int i = 0; i < 2000; ++i) sizes.push_back(small(rng));
    for (int i = 0; i < 150; ++i) sizes.push_back(mid(rng));
    for (int i = 0; i < 20; ++i) sizes.push_back(big(rng));
    std::shuffle(sizes.begin(), sizes.end(), rng);
    std::vector<void*> blocks;
    blocks.reserve(sizes.size());
    for (std::size_t size : sizes) {
        void* p = std::malloc(size);
        std::memset(p, 0x5a, size);
        blocks.push_back(p);
    }
    std::shuffle(blocks.begin(), blocks.end(), rng);
    for (void* p : blocks) std::free(p);
}

double resident_mb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

// The calls of one window of frame allocations: the longest, and how many took longer
// than kSlow.
struct Window {
    double longest_us = 0;
    int slow = 0;
};
constexpr double kSlowMicroseconds = 100;

// What the benchmark's thread does in the window: frame-sized allocations, or as many steps
// of a loop that touches no allocator.
enum class Beside : bool { FrameAllocations, NoAllocation };

// Allocates and frees frame-sized blocks on the calling thread until `until` is set, or with
// `NoAllocation` times steps of an empty loop instead.
Window frame_allocations(const std::atomic<bool>& until, Beside beside) {
    Window w;
    int i = 0;
    do {
        const auto t0 = Clock::now();
        if (beside == Beside::FrameAllocations) {
            // Past the thread's cache, so each one takes its arena's lock.
            void* a = std::malloc(4096 + (i++ % 8) * 512);
            std::memset(a, 1, 64);
            std::free(a);
        } else {
            for (int step = 0; step < 64; ++step) benchmark::DoNotOptimize(step);
        }
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        w.longest_us = std::max(w.longest_us, us);
        if (us > kSlowMicroseconds) ++w.slow;
    } while (!until.load(std::memory_order_acquire));
    return w;
}

// Each window of frame allocations lasts this long, with or without a return inside it.
constexpr auto kWindow = std::chrono::milliseconds(3);

void stopped_run(benchmark::State& state, bool give_back,
                 Beside beside = Beside::FrameAllocations) {
    tarnwick::tune_allocator();
    Worker workers[2];
    std::mt19937 rng(7);
    double longest_wait = 0, returned = 0, return_us = 0;
    int slow = 0;
    std::size_t turn = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Worker& stopped = workers[turn++ % 2];
        stopped.run([&] { one_run(rng); });
        const double before = resident_mb();
        state.ResumeTiming();
        std::atomic<bool> finished{false};
        double took = 0;
        std::thread back([&] {
            const auto start = Clock::now();
            if (give_back) {
                // On the stopped run's worker, as after a feed run.
                stopped.run([&] {
                    const auto t0 = Clock::now();
                    tarnwick::return_free_memory();
                    took = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
                });
            }
            std::this_thread::sleep_until(start + kWindow);
            finished.store(true, std::memory_order_release);
        });
        const Window window = frame_allocations(finished, beside);
        back.join();
        state.PauseTiming();
        longest_wait = std::max(longest_wait, window.longest_us);
        slow += window.slow;
        returned += before - resident_mb();
        return_us += took;
        state.ResumeTiming();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["return_us"] = return_us / n;
    state.counters["returned_MB"] = returned / n;
    state.counters["longest_frame_alloc_us"] = longest_wait;
    state.counters["frame_allocs_over_100us"] = slow;
}

// The return after each run, and the frame allocations beside it.
void BM_ReturnAfterRun(benchmark::State& state) {
    stopped_run(state, true);
}
BENCHMARK(BM_ReturnAfterRun)->Iterations(200)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same return beside a loop that never allocates: what it still sees is no wait for the
// allocator's lock.
void BM_ReturnBesideNoAllocation(benchmark::State& state) {
    stopped_run(state, true, Beside::NoAllocation);
}
BENCHMARK(BM_ReturnBesideNoAllocation)
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The anchor: the same window of frame allocations, nothing given back.
void BM_FramesWithoutReturn(benchmark::State& state) {
    stopped_run(state, false);
}
BENCHMARK(BM_FramesWithoutReturn)->Iterations(200)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A return with nothing new freed since the last one: the walk of the arenas alone.
void BM_ReturnNothingFreed(benchmark::State& state) {
    tarnwick::tune_allocator();
    for (auto _ : state) tarnwick::return_free_memory();
}
BENCHMARK(BM_ReturnNothingFreed)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
