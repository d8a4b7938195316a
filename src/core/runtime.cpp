#include "core/runtime.hpp"

#include <cstdlib>
#include <string>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include "core/log.hpp"

namespace tarnwick {

namespace {

std::atomic<Runtime*> current_runtime{nullptr};

std::size_t configured_workers() {
    if (const char* text = std::getenv("TARNWICK_WORKER_THREADS")) {
        char* end = nullptr;
        unsigned long n = std::strtoul(text, &end, 10);
        if (end != text && *end == '\0' && n > 0 && n <= 1024) return n;
    }
    return default_worker_count();
}

void log_task_exception(std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        TW_ERROR("tarnwick", "Task ended with an exception: {}", e.what());
    } catch (...) {
        TW_ERROR("tarnwick", "Task ended with an unknown exception");
    }
}

}  // namespace

std::size_t default_worker_count() {
    unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : hw;
}

Runtime::Runtime(std::size_t worker_threads)
    : workers_(worker_threads == 0 ? 1 : worker_threads), pool_(workers_) {
    previous_ = current_runtime.exchange(this);
}

Runtime::~Runtime() {
    shutdown();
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
    pool_.stop();
    pool_.join();
}

Runtime& Runtime::current() {
    Runtime* rt = current_runtime.load();
    if (rt == nullptr) {
        std::fputs("no runtime is running\n", stderr);
        std::abort();
    }
    return *rt;
}

boost::asio::any_io_executor make_worker_strand() {
    // A strand posts to the pool as a continuation: from a worker thread, work it hands
    // on (a woken task, or its own next turn) runs on that thread once the current handler
    // returns, rather than waking an idle worker and moving over to it each time. Other
    // workers still take work whenever more than one handler is queued. It wraps the
    // pool's own executor type, so its posts skip a second layer of type erasure.
    const auto workers = Runtime::current().worker_executor();
    const auto* pool = workers.target<boost::asio::thread_pool::executor_type>();
    if (pool == nullptr) return boost::asio::make_strand(workers);
    return boost::asio::make_strand(
        boost::asio::prefer(*pool, boost::asio::execution::relationship.continuation));
}

void spawn_on(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(std::move(executor), std::move(task), log_task_exception);
}

void spawn(boost::asio::awaitable<void> task) {
    spawn_on(make_worker_strand(), std::move(task));
}

}  // namespace tarnwick
