/*
 * Tests the bounded, thread-backed name lookup. A PendingLookup is answered at once for literal
 * addresses, for a missing host and when it is refused past the bound; otherwise it waits on a
 * lookup thread, and the answer reaches it through its executor. The HangingLookup fixtures hold
 * the lookups of the tests' hung names until open() is called. While answers are withheld, tests
 * count the threads that entered, the outstanding lookups and the waited lookups. Covered here:
 * shutdown signals, cancel and drop, the bound on waited slots and on all threads, sharing of
 * identical queries, lookup threads' signal masks, and error codes and text.
 */
#include "dns/resolver.hpp"

#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "support/eventually.hpp"
#include "support/hanging_lookup.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Upper limit on each wait for an answer or a teardown, so a stuck case fails its assertion
// instead of blocking the whole suite.
constexpr auto kWait = 5s;

// Builds a stream-socket query with protocol 0; a missing host stays nullopt, which the literal
// test expects to be answered with loopback addresses.
LookupQuery tcp_query(std::optional<std::string> host, std::string port = "4433") {
    return {std::move(host), std::move(port), SOCK_STREAM, 0};
}

// Fixture whose HangingLookup holds the lookups of the tests' hung names until opened;
// hang_.entered() counts the lookup threads that reached it.
class HangingResolver : public ::testing::Test {
  protected:
    // Opens the hang first so every held thread can return, then waits for the outstanding count
    // to reach zero so no leftover thread is counted in the next test.
    void TearDown() override {
        hang_.open();
        EXPECT_TRUE(eventually([] { return outstanding_lookups() == 0; }));
    }

    // A waited lookup of a hung name in every slot, each on its thread.
    std::vector<std::unique_ptr<PendingLookup>> hold_every_slot(asio::io_context& io) {
        std::vector<std::unique_ptr<PendingLookup>> held;
        // Distinct names, so no two share a query and each holds its own slot and thread.
        for (std::size_t i = 0; i < MAX_OUTSTANDING_LOOKUPS; ++i)
            held.push_back(std::make_unique<PendingLookup>(
                io.get_executor(), tcp_query(std::to_string(i) + ".hang.test")));
        // Waits until every thread has reached the hung resolver; if they do not all arrive, an
        // empty vector is returned so the caller's size assertion fails instead of the test going
        // on with fewer held slots.
        if (!eventually(
                [&] { return hang_.entered() == static_cast<int>(MAX_OUTSTANDING_LOOKUPS); }))
            held.clear();
        return held;
    }

    test::HangingLookup hang_;
};

// One literal host and the first address expected back; an empty address means only loopback is
// checked, since the order of the system's loopback answers is not fixed here.
struct LiteralCase {
    std::optional<std::string> host;
    std::string address;
};

// Literals and a missing host must be answered by try_take straight after construction, with no
// thread reaching the hang and nothing counted as outstanding; the blocking call must agree on the
// number of addresses.
TEST_F(HangingResolver, LiteralsAndNoHostAreAnsweredWithoutAThread) {
    const LiteralCase cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"::1", "::1"},
        {"2001:db8:0:0::1", "2001:db8::1"},
        {std::nullopt, ""},  // the loopback addresses, in the system's order
    };
    asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host.value_or("(none)"));
        PendingLookup lookup(io.get_executor(), tcp_query(c.host));
        auto answer = lookup.try_take();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 0);
        ASSERT_FALSE(answer->addresses.empty());
        if (c.address.empty()) {
            EXPECT_TRUE(answer->addresses[0].address.is_loopback());
        } else {
            // The text form comes back normalized, so 2001:db8:0:0::1 is expected as 2001:db8::1.
            EXPECT_EQ(answer->addresses[0].address.to_string(), c.address);
        }
        EXPECT_EQ(answer->addresses[0].port, 4433);
        EXPECT_EQ(lookup_blocking(tcp_query(c.host)).addresses.size(), answer->addresses.size());
    }
    // Neither path, waited or blocking, left a lookup outstanding or reached the hung resolver.
    EXPECT_EQ(outstanding_lookups(), 0u);
    EXPECT_EQ(hang_.entered(), 0);
}

// Wraps lookup_unless_shutdown so a test can co_spawn it with a future; nullopt is the result
// expected when shutdown ends the wait.
asio::awaitable<std::optional<LookupAnswer>> lookup_until_shutdown(std::string host,
                                                                   ShutdownReceiver shutdown) {
    LookupQuery query = tcp_query(std::move(host));
    std::optional<LookupAnswer> answer =
        co_await lookup_unless_shutdown(std::move(query), shutdown);
    co_return answer;
}

// A trivial task used to show that the single worker still runs other work while a lookup hangs.
asio::awaitable<int> forty_two() {
    co_return 42;
}

// With one worker, block_on(forty_two()) must complete while the lookup hangs, so waiting does not
// occupy the worker. Sending true ends the wait with nullopt within kWait, but the lookup thread
// stays counted until the hang opens.
TEST_F(HangingResolver, ShutdownEndsTheWaitAtOnceAndTheWorkerStaysFree) {
    Runtime runtime(1);
    auto [tx, rx] = make_shutdown_signal();
    auto waited = asio::co_spawn(make_worker_strand(), lookup_until_shutdown("a.hang.test", rx),
                                 asio::use_future);
    ASSERT_TRUE(eventually([&] { return hang_.entered() == 1; }));
    // The one worker runs other tasks while the name is being looked up.
    EXPECT_EQ(block_on(forty_two()), 42);
    // wait_for(0s) only polls: the lookup is still unanswered after the other task ran.
    EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);

    tx.send(true);
    ASSERT_EQ(waited.wait_for(kWait), std::future_status::ready);
    EXPECT_FALSE(waited.get());
    EXPECT_EQ(outstanding_lookups(), 1u);  // the thread is still held, and nobody waits for it

    // The late answer finds no waiter and is dropped with its thread.
    hang_.open();
    EXPECT_TRUE(eventually([] { return outstanding_lookups() == 0; }));
}

// After send(false) the wait is still pending 50 ms later, and it ends with the real answer once
// the hang opens.
TEST_F(HangingResolver, AChangeToFalseKeepsWaitingAndTheAnswerArrives) {
    Runtime runtime(1);
    auto [tx, rx] = make_shutdown_signal();
    auto waited = asio::co_spawn(make_worker_strand(), lookup_until_shutdown("b.hang.test", rx),
                                 asio::use_future);
    ASSERT_TRUE(eventually([&] { return hang_.entered() == 1; }));
    tx.send(false);
    EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
    hang_.open();
    ASSERT_EQ(waited.wait_for(kWait), std::future_status::ready);
    auto answer = waited.get();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->addresses.size(), 1u);
    // The address that the hung name's answer is expected to carry once released.
    EXPECT_EQ(answer->addresses[0].address.to_string(), "192.0.2.1");
}

// A signal already set before the call gives nullopt without starting a thread, so neither
// entered() nor the outstanding count moves.
TEST_F(HangingResolver, AlreadyShutDownStartsNoLookup) {
    Runtime runtime(1);
    auto [tx, rx] = make_shutdown_signal();
    tx.send(true);
    EXPECT_FALSE(block_on(lookup_until_shutdown("c.hang.test", rx)));
    EXPECT_EQ(hang_.entered(), 0);
    EXPECT_EQ(outstanding_lookups(), 0u);
}

// Waits on its lookup with no shutdown signal, so only runtime teardown ends it.
asio::awaitable<void> wait_for_ever(std::string host) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    PendingLookup lookup(executor, tcp_query(std::move(host)));
    (void)co_await lookup.answer();
}

// Teardown runs on another thread under kWait, so a teardown that waited for the hung lookup fails
// instead of hanging. The answer that arrives afterward must touch none of the destroyed runtime,
// and the thread count must still drain.
TEST_F(HangingResolver, RuntimeTeardownDoesNotWaitAndTheLateAnswerTouchesNothingOfIt) {
    auto runtime = std::make_unique<Runtime>(2);
    // The waiter, watching nothing else, is still parked when its worker goes away.
    spawn(wait_for_ever("d.hang.test"));
    ASSERT_TRUE(eventually([&] { return hang_.entered() == 1; }));
    auto teardown = std::async(std::launch::async, [&] { runtime.reset(); });
    ASSERT_EQ(teardown.wait_for(kWait), std::future_status::ready);
    // The answer comes after the worker, its strand and the waiter are gone.
    hang_.open();
    EXPECT_TRUE(eventually([] { return outstanding_lookups() == 0; }));
}

// Destroying a waiting PendingLookup abandons it; its thread still finishes once the hang opens,
// and the outstanding count then returns to zero.
TEST_F(HangingResolver, DroppingAWaitingLookupAbandonsIt) {
    asio::io_context io;
    std::optional<PendingLookup> lookup;
    lookup.emplace(io.get_executor(), tcp_query("e.hang.test"));
    ASSERT_TRUE(eventually([&] { return hang_.entered() == 1; }));
    // Empty because the answer is still pending, not because the lookup failed.
    EXPECT_FALSE(lookup->try_take());
    lookup.reset();
    hang_.open();
    EXPECT_TRUE(eventually([] { return outstanding_lookups() == 0; }));
}

// With every waited slot held, one more non-literal lookup is refused at once with EAI_AGAIN and
// too_many_pending, and the resolver is never entered. A literal still answers. After the hang
// opens, each held lookup gets a status-0 answer.
TEST_F(HangingResolver, LookupsBeyondTheBoundFailAtOnceUntilAThreadIsFree) {
    asio::io_context io;
    std::vector<std::unique_ptr<PendingLookup>> held = hold_every_slot(io);
    ASSERT_EQ(held.size(), MAX_OUTSTANDING_LOOKUPS);
    EXPECT_EQ(outstanding_lookups(), MAX_OUTSTANDING_LOOKUPS);

    PendingLookup refused(io.get_executor(), tcp_query("more.hang.test"));
    auto answer = refused.try_take();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, EAI_AGAIN);
    // The resolver was never asked, and the text says so.
    EXPECT_TRUE(answer->too_many_pending);
    EXPECT_EQ(lookup_error_text(*answer), "too many name lookups still pending");
    // The error code uses the lookup category and carries the same message as lookup_error_text.
    EXPECT_EQ(lookup_error_code(*answer).category(), lookup_category());
    EXPECT_EQ(lookup_error_code(*answer).message(), "too many name lookups still pending");
    // Literals never count against the bound.
    PendingLookup literal(io.get_executor(), tcp_query("127.0.0.1"));
    ASSERT_TRUE(literal.try_take());
    // entered() is still at the bound: neither the refused nor the literal lookup started a
    // thread.
    EXPECT_EQ(hang_.entered(), static_cast<int>(MAX_OUTSTANDING_LOOKUPS));

    hang_.open();
    ASSERT_TRUE(eventually([] { return outstanding_lookups() == 0; }));
    std::size_t answered = 0;
    // Answers are taken without running io, so try_take must see them once their threads have
    // finished.
    for (auto& lookup : held)
        if (auto late = lookup->try_take(); late && late->status == 0) ++answered;
    EXPECT_EQ(answered, MAX_OUTSTANDING_LOOKUPS);
}

// Awaits a lookup owned by the caller; the pointer must stay valid until the spawned coroutine
// finishes.
asio::awaitable<std::optional<LookupAnswer>> wait_answer(PendingLookup* lookup) {
    co_return co_await lookup->answer();
}

// Separates the bound on waited slots (MAX_OUTSTANDING_LOOKUPS) from the bound on all lookup
// threads (kMaxLookupThreads). Cancelling one held lookup and dropping another frees two slots
// while both threads hang, so the next lookup is accepted. Dropped lookups then add threads up to
// kMaxLookupThreads. Past that, a new query is refused, but one identical to a query in flight
// joins it.
TEST_F(HangingResolver, ALookupNobodyWaitsForHoldsNoSlotAndThreadsStayBounded) {
    asio::io_context io;
    std::vector<std::unique_ptr<PendingLookup>> held = hold_every_slot(io);
    ASSERT_EQ(held.size(), MAX_OUTSTANDING_LOOKUPS);
    // Cancelled or dropped, a waiter gives its slot back, though its thread still hangs.
    held[0]->cancel();
    held.pop_back();
    EXPECT_EQ(waited_lookups(), MAX_OUTSTANDING_LOOKUPS - 2);
    EXPECT_EQ(outstanding_lookups(), MAX_OUTSTANDING_LOOKUPS);
    PendingLookup next(io.get_executor(), tcp_query("next.hang.test"));
    // Accepted and waiting: a refused lookup would already hold an answer.
    EXPECT_FALSE(next.try_take());

    // Abandoned threads count against the bound on all threads only, up to it.
    held.clear();
    std::size_t started = 0;
    // Each temporary is destroyed at the end of its statement and so abandons its lookup at once;
    // the second condition stops the loop after kMaxLookupThreads tries even if some start no
    // thread.
    while (outstanding_lookups() < kMaxLookupThreads && started < kMaxLookupThreads) {
        PendingLookup(io.get_executor(),
                      tcp_query("gone-" + std::to_string(started++) + ".hang.test"));
    }
    EXPECT_EQ(outstanding_lookups(), kMaxLookupThreads);
    // Only next is still waited: every held lookup has been cancelled or destroyed.
    EXPECT_EQ(waited_lookups(), 1u);
    PendingLookup refused(io.get_executor(), tcp_query("one-more.hang.test"));
    auto answer = refused.try_take();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->too_many_pending);
    EXPECT_EQ(lookup_error_text(*answer), "too many name lookups still pending");
    // A query in flight is joined at the bound, and its answer comes.
    PendingLookup joined(io.get_executor(), tcp_query("gone-0.hang.test"));
    // Same query as gone-0, so it joins that lookup at the bound, waits and adds no thread.
    EXPECT_FALSE(joined.try_take());
    EXPECT_EQ(outstanding_lookups(), kMaxLookupThreads);

    hang_.open();
    ASSERT_TRUE(eventually([] { return outstanding_lookups() == 0; }));
    auto late = joined.try_take();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 0);
    // next, accepted earlier under the slot bound, now has its answer too.
    EXPECT_TRUE(next.try_take());
}

// Identical queries share one thread, and a waiter that leaves its scope early does not end the
// shared lookup. A different port or socket type makes a separate query, so three threads enter in
// all.
TEST_F(HangingResolver, WaitersOfOneQueryShareItsLookup) {
    asio::io_context io;
    PendingLookup first(io.get_executor(), tcp_query("shared.hang.test"));
    PendingLookup second(io.get_executor(), tcp_query("shared.hang.test"));
    { PendingLookup leaving(io.get_executor(), tcp_query("shared.hang.test")); }
    // Another port, socket type or protocol is another query.
    PendingLookup other_port(io.get_executor(), tcp_query("shared.hang.test", "4434"));
    PendingLookup datagram(io.get_executor(), {"shared.hang.test", "4433", SOCK_DGRAM, 0});
    ASSERT_TRUE(eventually([&] { return hang_.entered() == 3; }));
    EXPECT_EQ(outstanding_lookups(), 3u);
    // Four waiters but three counted: waited_lookups counts queries that have a waiter, so first
    // and second count once.
    EXPECT_EQ(waited_lookups(), 3u);

    hang_.open();
    ASSERT_TRUE(eventually([] { return outstanding_lookups() == 0; }));
    // Still three after opening: no sharer started a thread of its own later.
    EXPECT_EQ(hang_.entered(), 3);
    for (PendingLookup* lookup : {&first, &second, &other_port, &datagram}) {
        auto answer = lookup->try_take();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 0);
        ASSERT_EQ(answer->addresses.size(), 1u);
    }
}

// Symbol switches while the relay's name hangs: each feed run looks the name up and is
// stopped before the answer comes.
class HungNameSwitches : public ::testing::TestWithParam<std::size_t> {
  protected:
    // Opens the slow hang so the abandoned relay lookups finish and the count drains before the
    // next parameter runs.
    void TearDown() override {
        slow_.open();
        EXPECT_TRUE(eventually([] { return outstanding_lookups() == 0; }));
    }

    // Built with the relay name's suffix and the address that the final relay answer is expected
    // to carry.
    test::HangingLookup slow_{".slow.test", "127.0.0.1"};
};

// Each switch starts a relay lookup and ends it, by cancel on odd turns and by destruction
// otherwise, keeping the outstanding count at or below kMaxThreadsPerQuery. Afterwards entered()
// settles at min(switches, kMaxThreadsPerQuery), with no lookup waited.
TEST_P(HungNameSwitches, LeaveLocalNamesAnsweredAtOnceAndTheRelayNameAnsweredWhenTheServerIs) {
    const std::size_t switches = GetParam();
    asio::io_context io;
    for (std::size_t i = 0; i < switches; ++i) {
        SCOPED_TRACE(i);
        PendingLookup run(io.get_executor(), tcp_query("relay.slow.test"));
        // Not answered at once, because the relay name hangs.
        EXPECT_FALSE(run.try_take());
        if (i % 2 == 1) run.cancel();  // a feed stop; the others are dropped with their run
        ASSERT_LE(outstanding_lookups(), kMaxThreadsPerQuery);
    }
    EXPECT_TRUE(eventually([&] {
        return slow_.entered() == static_cast<int>(std::min(switches, kMaxThreadsPerQuery));
    }));
    EXPECT_EQ(waited_lookups(), 0u);

    // A name from the hosts file is answered meanwhile.
    PendingLookup local(io.get_executor(), tcp_query("localhost"));
    auto answered = asio::co_spawn(io, wait_answer(&local), asio::use_future);
    // Drives the context for up to kWait; the future is then only polled, so the answer must have
    // been delivered during this run.
    io.run_for(kWait);
    ASSERT_EQ(answered.wait_for(0s), std::future_status::ready);
    auto local_answer = answered.get();
    ASSERT_TRUE(local_answer);
    ASSERT_EQ(local_answer->status, 0) << lookup_error_text(*local_answer);
    EXPECT_TRUE(local_answer->addresses.at(0).address.is_loopback());

    // The name server answers again: the next lookup of the relay's name gets the answer.
    slow_.open();
    PendingLookup after(io.get_executor(), tcp_query("relay.slow.test"));
    auto relay = asio::co_spawn(io, wait_answer(&after), asio::use_future);
    // After the first run_for, the context may be stopped because it ran out of work; restart lets
    // the second run_for process handlers again.
    io.restart();
    io.run_for(kWait);
    ASSERT_EQ(relay.wait_for(0s), std::future_status::ready);
    auto relay_answer = relay.get();
    ASSERT_TRUE(relay_answer);
    ASSERT_EQ(relay_answer->status, 0) << lookup_error_text(*relay_answer);
    EXPECT_EQ(relay_answer->addresses.at(0).address.to_string(), "127.0.0.1");
}

// Runs the switch test with 20 and 100 switches, naming each instance by its count.
INSTANTIATE_TEST_SUITE_P(Switches, HungNameSwitches, ::testing::Values(20, 100),
                         [](const auto& info) { return std::to_string(info.param); });

// A name server that answers new questions again, but never the one it was first asked.
TEST(Resolver, AnAbandonedLookupIsAskedAgainNotJoined) {
    // State shared with the lookup function: the first question blocks until done is set, and
    // later questions answer at once.
    struct Server {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        int asked = 0;
    };
    // Captured by value in the lambda, so the blocked first thread keeps this state alive even if
    // it outlives the test body.
    auto server = std::make_shared<Server>();
    // Every lookup goes through this function while scoped exists.
    ScopedLookupFunction scoped([server](const LookupQuery&) {
        std::unique_lock lock(server->mutex);
        // asked counts every call, so the test sees when a second question is made; only the first
        // call blocks.
        if (server->asked++ == 0) server->done_cv.wait(lock, [&] { return server->done; });
        LookupAnswer answer;
        answer.addresses.push_back({asio::ip::make_address("127.0.0.1"), 4433});
        return answer;
    });
    asio::io_context io;
    {
        // first is destroyed at the end of this scope, abandoning its query while its thread is
        // still blocked.
        PendingLookup first(io.get_executor(), tcp_query("relay.once.test"));
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(server->mutex);
            return server->asked == 1;
        }));
    }
    // Same query as the abandoned one; it must start a new question rather than join the blocked
    // thread, or no answer would come within kWait.
    PendingLookup second(io.get_executor(), tcp_query("relay.once.test"));
    auto answered = asio::co_spawn(io, wait_answer(&second), asio::use_future);
    io.run_for(kWait);
    ASSERT_EQ(answered.wait_for(0s), std::future_status::ready);
    auto answer = answered.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 0);
    {
        std::lock_guard lock(server->mutex);
        server->done = true;
        server->done_cv.notify_all();
    }
    EXPECT_TRUE(eventually([] { return outstanding_lookups() == 0; }));
}

// A real localhost lookup on its own thread, delivered through the io context: a loopback address
// on the requested port.
TEST(Resolver, ANameIsAnsweredThroughItsOwnThread) {
    asio::io_context io;
    PendingLookup lookup(io.get_executor(), tcp_query("localhost"));
    auto answer = asio::co_spawn(io, wait_answer(&lookup), asio::use_future);
    io.run_for(kWait);
    ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
    auto got = answer.get();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->status, 0) << lookup_error_text(*got);
    ASSERT_FALSE(got->addresses.empty());
    EXPECT_TRUE(got->addresses[0].address.is_loopback());
    EXPECT_EQ(got->addresses[0].port, 4433);
}

// A lookup started from the main thread, whose signals are open, still runs with every
// signal blocked: the display's handlers must never run on a lookup thread.
TEST(Resolver, TheLookupThreadTakesNoSignal) {
    std::promise<bool> all_blocked;
    // Reads the lookup thread's own mask, reports whether SIGINT, SIGTSTP and SIGWINCH are all
    // blocked, then answers through the system lookup.
    ScopedLookupFunction probe([&](const LookupQuery& query) {
        sigset_t mask;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        all_blocked.set_value(sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTSTP) == 1 &&
                              sigismember(&mask, SIGWINCH) == 1);
        return system_lookup(query);
    });
    sigset_t open_mask;
    // Every signal is opened on this thread before the lookup is built, so a lookup thread that
    // inherited its creator's mask would report them unblocked.
    sigemptyset(&open_mask);
    sigset_t previous;
    ::pthread_sigmask(SIG_SETMASK, &open_mask, &previous);
    asio::io_context io;
    PendingLookup lookup(io.get_executor(), tcp_query("localhost"));
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    auto answer = asio::co_spawn(io, wait_answer(&lookup), asio::use_future);
    io.run_for(kWait);
    auto blocked = all_blocked.get_future();
    ASSERT_EQ(blocked.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(blocked.get());
}

// A cancel after 20 ms of running ends the waiting coroutine with nullopt, while the thread itself
// only ends after the hang opens.
TEST(Resolver, CancelBeforeTheAnswerEndsTheWaitWithNothing) {
    test::HangingLookup hang;
    asio::io_context io;
    PendingLookup lookup(io.get_executor(), tcp_query("f.hang.test"));
    auto answer = asio::co_spawn(io, wait_answer(&lookup), asio::use_future);
    // Lets the coroutine start and suspend on the answer before the cancel.
    io.run_for(20ms);
    lookup.cancel();
    io.run_for(kWait);
    ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
    EXPECT_FALSE(answer.get());
    hang.open();
    EXPECT_TRUE(eventually([] { return outstanding_lookups() == 0; }));
    // The answer that came after the cancel is not handed out.
    EXPECT_FALSE(lookup.try_take());
}

// A failed lookup's error code must equal the one the asio resolver gives for the same name and
// port, with the same message, and its text must be gai_strerror of the status.
TEST(Resolver, FailuresReadAsAsioResolverAndGetaddrinfoWordThem) {
    // ".invalid" never resolves (RFC 6761); the system answers without the network.
    const std::string name = "no-such-host.invalid";
    const LookupAnswer answer = lookup_blocking(tcp_query(name, "80"));
    ASSERT_NE(answer.status, 0);
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    boost::system::error_code asio_error;
    (void)resolver.resolve(name, "80", asio_error);
    ASSERT_TRUE(asio_error);
    EXPECT_EQ(lookup_error_code(answer), asio_error);
    EXPECT_EQ(lookup_error_code(answer).message(), asio_error.message());
    EXPECT_EQ(lookup_error_text(answer), ::gai_strerror(answer.status));
}

// An embedded NUL must give EAI_NONAME with no addresses; looking up only the part before the NUL
// would have resolved localhost.
TEST(Resolver, AHostWithANulNamesNoHost) {
    using namespace std::string_literals;
    const LookupAnswer answer = lookup_blocking(tcp_query("localhost\0.example"s));
    EXPECT_EQ(answer.status, EAI_NONAME);
    EXPECT_TRUE(answer.addresses.empty());
}

}  // namespace
}  // namespace tarnwick
