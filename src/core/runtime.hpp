#pragma once

// The asynchronous runtime: a pool of worker threads on which every spawned task runs
// (each on its own strand), and the main thread's own single-threaded io_context.

#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "core/error.hpp"

namespace tarnwick {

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

    [[nodiscard]] boost::asio::io_context& main_context() { return main_; }
    [[nodiscard]] boost::asio::any_io_executor worker_executor() { return pool_.get_executor(); }
    [[nodiscard]] std::size_t worker_count() const { return workers_; }

    // Stops the workers and waits for them; pending tasks are destroyed, not run.
    void shutdown();

    // The runtime tasks are spawned on; the most recently built one still alive.
    static Runtime& current();

private:
    std::size_t workers_;
    boost::asio::thread_pool pool_;
    boost::asio::io_context main_;
    Runtime* previous_ = nullptr;
};

// One worker per hardware thread.
std::size_t default_worker_count();

// A new strand on the current runtime's workers.
boost::asio::any_io_executor make_worker_strand();

// Runs `task` detached on its own worker strand. An exception that escapes it is logged.
void spawn(boost::asio::awaitable<void> task);
void spawn_on(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task);

// Runs `task` on a new worker strand and blocks the calling thread until it finishes.
// Never call it from a worker thread or from inside the coroutine's own context.
template <class T>
T block_on(boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(make_worker_strand(), std::move(task),
                                        boost::asio::use_future);
    return future.get();
}

}  // namespace tarnwick
