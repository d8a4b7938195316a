#include "core/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> report_thread(std::promise<std::thread::id> where) {
    where.set_value(std::this_thread::get_id());
    co_return;
}

std::vector<std::future<std::thread::id>> spawn_reporters(int count) {
    std::vector<std::future<std::thread::id>> seen;
    for (int i = 0; i < count; ++i) {
        std::promise<std::thread::id> where;
        seen.push_back(where.get_future());
        spawn(report_thread(std::move(where)));
    }
    return seen;
}

std::vector<std::thread::id> threads_of(std::vector<std::future<std::thread::id>> seen) {
    std::vector<std::thread::id> out;
    for (auto& f : seen) out.push_back(f.get());
    return out;
}

// Spawns `count` tasks from the calling thread and returns the threads they ran on.
std::vector<std::thread::id> spawn_and_see(int count) { return threads_of(spawn_reporters(count)); }

std::size_t distinct(const std::vector<std::thread::id>& ids) {
    return std::set<std::thread::id>(ids.begin(), ids.end()).size();
}

struct Spawned {
    std::thread::id parent;
    std::vector<std::future<std::thread::id>> children;
};

asio::awaitable<Spawned> spawn_from_a_worker(int count) {
    co_return Spawned{std::this_thread::get_id(), spawn_reporters(count)};
}

TEST(Runtime, TasksSpreadOverWorkersStayBesideTheirParentOrTogetherWhenAsked) {
    Runtime rt(4);
    const auto main_thread = std::this_thread::get_id();

    auto spread = spawn_and_see(4);
    EXPECT_EQ(distinct(spread), 4u);
    EXPECT_EQ(std::set<std::thread::id>(spread.begin(), spread.end()).count(main_thread), 0u);

    std::thread::id first;
    {
        SpawnTogether together;
        auto held = spawn_and_see(6);
        EXPECT_EQ(distinct(held), 1u);
        first = held.front();
        {
            SpawnTogether inner;
            auto other = spawn_and_see(3);
            EXPECT_EQ(distinct(other), 1u);
            EXPECT_NE(other.front(), first);
        }
        EXPECT_EQ(spawn_and_see(2), std::vector<std::thread::id>(2, first));
    }
    EXPECT_EQ(distinct(spawn_and_see(4)), 4u);

    // A task's own spawns run on its thread, not in turn.
    Spawned spawned = block_on(spawn_from_a_worker(5));
    EXPECT_NE(spawned.parent, main_thread);
    EXPECT_EQ(threads_of(std::move(spawned.children)),
              std::vector<std::thread::id>(5, spawned.parent));
}

// The first task of each of `groups` groups made in turn, and the thread it ran on.
std::vector<std::thread::id> group_threads(int groups) {
    std::vector<std::thread::id> seen;
    for (int i = 0; i < groups; ++i) {
        SpawnTogether together;
        seen.push_back(spawn_and_see(1).front());
    }
    return seen;
}

// Each group leaves its memory in its worker's allocator arena: the next group goes to the
// other of two workers, and no group to a third, however many there are.
TEST(Runtime, GroupsTakeTheFirstTwoWorkersByTurns) {
    for (std::size_t workers : {1u, 2u, 4u}) {
        SCOPED_TRACE(workers);
        Runtime rt(workers);
        const auto seen = group_threads(6);
        EXPECT_EQ(distinct(seen), std::min<std::size_t>(workers, 2));
        for (std::size_t i = 2; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 2]);
        if (workers > 1) {
            for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i], seen[i - 1]);
        }
        // Tasks outside a group still spread over every worker.
        EXPECT_EQ(distinct(spawn_and_see(static_cast<int>(workers))), workers);
    }
}

asio::awaitable<void> hold_and_wait(asio::any_io_executor held_on, asio::any_io_executor wait_on,
                                    std::promise<void> parked) {
    asio::steady_timer held(held_on, 1h);
    asio::steady_timer waited(wait_on, 1h);
    parked.set_value();
    co_await waited.async_wait(asio::use_awaitable);
}

// Tasks still pending at teardown run on one context, hold a timer of a second and wait
// on a timer of a third, in every arrangement of the main context and two workers: each
// is destroyed while every context's services still stand (ASan would report the use
// after free otherwise).
TEST(Runtime, TeardownDestroysPendingTasksHoldingOtherContextsTimers) {
    auto rt = std::make_unique<Runtime>(2);
    std::vector<asio::any_io_executor> contexts{rt->main_context().get_executor()};
    {
        SpawnTogether first;
        contexts.push_back(make_worker_strand());
    }
    {
        SpawnTogether second;
        contexts.push_back(make_worker_strand());
    }
    std::vector<std::future<void>> parked;
    for (auto& on : contexts)
        for (auto& held : contexts)
            for (auto& waited : contexts) {
                std::promise<void> p;
                parked.push_back(p.get_future());
                spawn_on(on, hold_and_wait(held, waited, std::move(p)));
            }
    while (rt->main_context().poll() > 0) {
    }
    for (auto& f : parked) f.wait();
    contexts.clear();  // the strands belong to the runtime's contexts
    rt.reset();
}

}  // namespace
}  // namespace tarnwick
