#include "core/runtime.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>

namespace tarnwick {

namespace asio = boost::asio;

namespace {

std::atomic<Runtime*> current_runtime{nullptr};

// Which worker of which runtime the current thread is, or which one its spawns are held to.
struct WorkerSlot {
    const Runtime* runtime = nullptr;
    std::size_t index = 0;
};
thread_local WorkerSlot this_worker;
thread_local WorkerSlot spawn_together;

std::size_t configured_workers() {
    if (const char* text = std::getenv("TARNWICK_WORKER_THREADS")) {
        char* end = nullptr;
        unsigned long n = std::strtoul(text, &end, 10);
        if (end != text && *end == '\0' && n > 0 && n <= 1024) return n;
    }
    return default_worker_count();
}

std::atomic<TaskFailureReporter> task_failure_reporter{nullptr};

void report_task_exception(std::exception_ptr error) {
    const TaskFailureReporter report = task_failure_reporter.load(std::memory_order_acquire);
    if (!error || report == nullptr) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        report(fmt::format("Task ended with an exception: {}", e.what()));
    } catch (...) {
        report("Task ended with an unknown exception");
    }
}

}  // namespace

// An io_context whose teardown can be taken in its two steps (see ~Runtime).
class Runtime::TeardownContext : public asio::io_context {
public:
    explicit TeardownContext(int concurrency_hint) : asio::io_context(concurrency_hint) {}
    using asio::execution_context::destroy;
    using asio::execution_context::shutdown;
};

struct Runtime::Worker {
    // One thread runs it: its scheduler never wakes another thread, and the thread's own
    // continuation posts skip the lock.
    TeardownContext context{1};
    asio::executor_work_guard<asio::io_context::executor_type> keep_running{
        context.get_executor()};
    std::thread thread;
};

std::size_t default_worker_count() {
    unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : hw;
}

Runtime::Runtime(std::size_t worker_threads)
    : main_(std::make_unique<TeardownContext>(BOOST_ASIO_CONCURRENCY_HINT_DEFAULT)) {
    const std::size_t count = worker_threads == 0 ? 1 : worker_threads;
    workers_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) workers_.push_back(std::make_unique<Worker>());
    try {
        for (std::size_t i = 0; i < count; ++i) {
            workers_[i]->thread = std::thread([this, i] {
                this_worker = WorkerSlot{this, i};
                workers_[i]->context.run();
            });
        }
    } catch (...) {
        shutdown();
        throw;
    }
    previous_ = current_runtime.exchange(this);
}

Runtime::~Runtime() {
    shutdown();
    // A pending task on one context may hold another context's sockets and timers, so
    // every context's handlers go before any context's services. A task destroyed on one
    // context posts the unwinding of the coroutine waiting on it to that coroutine's own
    // context, which may have been cleared already: the clearing repeats, a few rounds
    // covering tasks that wait on tasks that wait on another context.
    // This relies on Asio 1.81: execution_context::shutdown() may run again, and each time
    // the scheduler destroys the handlers queued since without running them (the reactor
    // hands its pending socket and timer waits over to be destroyed alike); a post to a
    // context that was shut down is still queued, not refused; and services are freed
    // only by destroy(), so the sockets and timers in a destroyed frame can still
    // deregister.
    constexpr int clearing_rounds = 4;
    for (int round = 0; round < clearing_rounds; ++round) {
        main_->shutdown();
        for (auto& worker : workers_) worker->context.shutdown();
    }
    main_->destroy();
    for (auto& worker : workers_) worker->context.destroy();
    Runtime* expected = this;
    current_runtime.compare_exchange_strong(expected, previous_);
}

Result<std::unique_ptr<Runtime>> Runtime::build() {
    try {
        return std::make_unique<Runtime>(configured_workers());
    } catch (const std::exception& e) {
        return fail(Error(e.what()).context("Failed building the Runtime"));
    }
}

void Runtime::shutdown() {
    for (auto& worker : workers_) worker->context.stop();
    for (auto& worker : workers_) {
        if (worker->thread.joinable()) worker->thread.join();
        worker->keep_running.reset();
    }
}

asio::io_context& Runtime::main_context() { return *main_; }

std::size_t Runtime::next_worker() {
    return next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
}

std::size_t Runtime::next_group_worker() {
    constexpr std::size_t kGroupWorkers = 2;
    return next_group_.fetch_add(1, std::memory_order_relaxed) %
           std::min(kGroupWorkers, workers_.size());
}

WorkerExecutor Runtime::placement() {
    std::size_t index = 0;
    if (this_worker.runtime == this) {
        index = this_worker.index;
    } else if (spawn_together.runtime == this) {
        index = spawn_together.index;
    } else {
        index = next_worker();
    }
    return asio::prefer(workers_[index]->context.get_executor(),
                        asio::execution::relationship.continuation);
}

Runtime& Runtime::current() {
    Runtime* rt = current_runtime.load();
    if (rt == nullptr) {
        std::fputs("no runtime is running\n", stderr);
        std::abort();
    }
    return *rt;
}

SpawnTogether::SpawnTogether() : runtime_(&Runtime::current()) {
    if (spawn_together.runtime == runtime_) previous_ = spawn_together.index;
    spawn_together = WorkerSlot{runtime_, runtime_->next_group_worker()};
}

SpawnTogether::~SpawnTogether() {
    spawn_together = previous_ ? WorkerSlot{runtime_, *previous_} : WorkerSlot{};
}

asio::any_io_executor make_worker_strand() {
    return WorkerStrand(Runtime::current().placement());
}

void spawn_on(asio::any_io_executor executor, asio::awaitable<void> task) {
    asio::co_spawn(std::move(executor), std::move(task), report_task_exception);
}

void set_task_failure_reporter(TaskFailureReporter reporter) noexcept {
    task_failure_reporter.store(reporter, std::memory_order_release);
}

void spawn(asio::awaitable<void> task) { spawn_on(make_worker_strand(), std::move(task)); }

}  // namespace tarnwick
