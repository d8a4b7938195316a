#pragma once

// The asynchronous runtime: worker threads on which every spawned task runs (each on its
// own strand), and the main thread's own single-threaded io_context.
//
// Each worker is one thread running its own io_context. A task stays on the worker it
// was spawned on: its socket events, timers and hand-offs to tasks beside it are handled
// by that one thread, with no lock shared with the other workers and no wake-up of
// another thread. Tasks that trade items at a high rate are placed on one worker
// (`SpawnTogether`, one of the first two by turns); tasks with nothing to share are spread
// over the workers.

#include <atomic>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/error.hpp"

namespace tarnwick {

// A worker's executor. Its posts are continuations: from the worker's own thread, work
// handed on (a woken task, a strand's next turn) is queued without taking the lock.
using WorkerExecutor = decltype(boost::asio::prefer(
    std::declval<boost::asio::io_context::executor_type>(),
    boost::asio::execution::relationship.continuation));
using WorkerStrand = boost::asio::strand<WorkerExecutor>;

class Runtime {
public:
    // Starts `worker_threads` workers (at least one); throws when a thread cannot start.
    explicit Runtime(std::size_t worker_threads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Workers from TARNWICK_WORKER_THREADS when it holds a positive number, else
    // default_worker_count(). Fails with "Failed building the Runtime" when threads cannot
    // start.
    static Result<std::unique_ptr<Runtime>> build();

    [[nodiscard]] boost::asio::io_context& main_context();
    [[nodiscard]] std::size_t worker_count() const { return workers_.size(); }

    // The worker a new task goes to: on a worker thread, that worker; on a thread inside a
    // `SpawnTogether`, the worker it holds; otherwise the next worker in turn.
    [[nodiscard]] WorkerExecutor placement();

    // Stops the workers and waits for them; pending tasks are destroyed, not run.
    void shutdown();

    // The runtime tasks are spawned on; the most recently built one still alive.
    static Runtime& current();

private:
    friend class SpawnTogether;
    struct Worker;
    class TeardownContext;

    [[nodiscard]] std::size_t next_worker();
    [[nodiscard]] std::size_t next_group_worker();

    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> next_group_{0};
    std::unique_ptr<TeardownContext> main_;
    Runtime* previous_ = nullptr;
};

// While it lives, every task the current thread spawns goes to one worker: groups take
// the first two workers by turns. A relay client and the forwarders it feeds then hand
// batches over within one thread; spread over several they would pay a cross-thread
// wake-up each, and the pipeline ran slower on more threads than on one. What a group's
// tasks allocate stays in their worker's allocator arena and cache after they end; by
// turns on two workers a group never shares an arena with the one just stopped, whose
// memory can then go back whole, and only two arenas ever hold a group's (spread over
// every worker, each kept a share, and symbol switches left several runs' worth behind).
// Nests; not for worker threads, whose tasks already stay beside them.
class SpawnTogether {
public:
    SpawnTogether();
    ~SpawnTogether();
    SpawnTogether(const SpawnTogether&) = delete;
    SpawnTogether& operator=(const SpawnTogether&) = delete;

private:
    Runtime* runtime_;
    std::optional<std::size_t> previous_;
};

// One worker per hardware thread.
std::size_t default_worker_count();

// A new strand on the worker the current runtime places new tasks on.
boost::asio::any_io_executor make_worker_strand();

// Runs `task` detached on its own worker strand. An exception that escapes it is reported.
void spawn(boost::asio::awaitable<void> task);
void spawn_on(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task);

// Where a spawned task that ends by an exception is reported, with a line that says so. The
// logging installs it (the runtime sits below the logging); until then nothing is reported,
// as nothing is logged before a logger is installed.
using TaskFailureReporter = void (*)(std::string_view line) noexcept;
void set_task_failure_reporter(TaskFailureReporter reporter) noexcept;

// Runs `task` on a new worker strand and blocks the calling thread until it finishes.
// Never call it from a worker thread or from inside the coroutine's own context.
template <class T>
T block_on(boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(make_worker_strand(), std::move(task),
                                        boost::asio::use_future);
    return future.get();
}

}  // namespace tarnwick
