#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "quic/harness.hpp"
#include "support/drain_strand.hpp"
#include "support/eventually.hpp"

namespace tarnwick::quic {
namespace {

using namespace std::chrono_literals;

// Streams opened by the waiters, held so that their credit stays spent.
struct Opened {
    std::mutex mu;
    std::vector<BidiStream> streams;
    std::atomic<int> count{0};
};

awaitable<void> open_and_hold(Connection conn, std::shared_ptr<Opened> opened) {
    auto stream = co_await conn.open_bidi_stream();
    if (!stream) co_return;
    std::lock_guard lock(opened->mu);
    opened->streams.push_back(std::move(*stream));
    opened->count.fetch_add(1);
}

// Answers each stream with the end of its own side once the client has ended its side.
awaitable<void> finish_after_peer(BidiStream stream) {
    (void)co_await read_all(stream.recv);
    (void)stream.send.finish();
}

awaitable<void> accept_streams(Server server) {
    auto conn = co_await server.accept();
    if (!conn) co_return;
    for (;;) {
        auto stream = co_await conn->accept_bidi_stream();
        if (!stream) co_return;
        spawn(finish_after_peer(std::move(*stream)));
    }
}

bool wait_count(const Opened& opened, int want) {
    return eventually([&] { return opened.count.load() >= want; }, 20s);
}

TEST_F(QuicLayer, EveryStreamCreditWaiterThatCanProceedWakes) {
    constexpr int kLimit = 5;
    constexpr int kWaiters = 7;
    server_transport.initial_max_streams_bidi = kLimit;
    bind_server();
    auto served = boost::asio::co_spawn(make_worker_strand(), accept_streams(server),
                                        boost::asio::use_future);
    auto conn = connect(client_config(std::make_shared<ScriptedVerifier>()));
    ASSERT_TRUE(conn) << conn.error().message();
    // All park before the peer's stream limit is known; the handshake brings credit for
    // several of them at once.
    auto opened = std::make_shared<Opened>();
    std::vector<boost::asio::any_io_executor> strands;
    for (int i = 0; i < kWaiters; ++i) {
        strands.push_back(make_worker_strand());
        spawn_on(strands.back(), open_and_hold(*conn, opened));
    }
    ASSERT_TRUE(block_on(conn->handshake()));
    ASSERT_TRUE(wait_count(*opened, kLimit)) << opened->count.load() << " of " << kLimit;
    // Every waiter the credit woke has looked again.
    for (const auto& strand : strands) drain_strand(strand);
    EXPECT_EQ(opened->count.load(), kLimit) << "never past the peer's limit";

    // Ending every held stream returns their credit together: the last two go on.
    std::vector<BidiStream> held;
    {
        std::lock_guard lock(opened->mu);
        held = std::move(opened->streams);
        opened->streams.clear();
    }
    std::vector<std::future<Result<std::string>>> ends;
    for (auto& s : held) {
        ASSERT_TRUE(s.send.finish());
        ends.push_back(boost::asio::co_spawn(make_worker_strand(), read_all(std::move(s.recv)),
                                             boost::asio::use_future));
        s.send = SendStream();
    }
    for (auto& e : ends) ASSERT_EQ(e.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(wait_count(*opened, kWaiters)) << opened->count.load() << " of " << kWaiters;
    {
        std::lock_guard lock(opened->mu);
        opened->streams.clear();
    }
    conn->close(0, "done");
    ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace tarnwick::quic
