// A relay whose host name never resolves must not hold up the feed runs that follow it,
// nor the program's exit, whatever the number of workers; nor, after any number of runs
// that asked for it, the lookups of other names or of that name once it resolves.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/feed_loop.hpp"
#include "core/runtime.hpp"
#include "simkit/fake_gateway.hpp"
#include "simkit/fake_quic_relay.hpp"
#include "simkit/fake_ws_server.hpp"
#include "simkit/l2_frames.hpp"
#include "simkit/test_ca.hpp"
#include "support/eventually.hpp"
#include "support/hanging_lookup.hpp"
#include "support/log_capture.hpp"
#include "support/temporary_home.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWait = 5s;

std::uint16_t closed_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// Sets or clears an environment variable while it lives.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    void set(const std::optional<std::string>& value) {
        if (value)
            ::setenv(name_, value->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> old_;
};

struct LookupFeedCase {
    const char* name;
    const char* workers;  // TARNWICK_WORKER_THREADS; null: the default count
    bool direct;          // the settings switch to direct mode, else to ws
};

bool book_shows_a_bid(const FeedState& state) {
    return eventually([&] {
        std::lock_guard lock(state.book->mutex);
        return state.book->value.max_row_price(BookSide::Bid).has_value();
    });
}

class HangingRelayLookup : public ::testing::TestWithParam<LookupFeedCase> {
  protected:
    void write_settings(const std::string& text) { home_.write_settings(text); }

    test::TemporaryHome home_{"tarnwick-lookup"};
    log::ScopedLogCapture logs_;
    test::HangingLookup hang_;
};

TEST_P(HangingRelayLookup, LaterRunsShowTheirDataAndTheRuntimeEndsWithoutWaiting) {
    const LookupFeedCase& c = GetParam();
    simkit::FakeWsServer relay;
    simkit::FakeGateway gateway;
    const std::string unused_relay = fmt::format("ws://127.0.0.1:{}/api/ws/l2", closed_port());
    if (c.direct)
        write_settings(fmt::format(R"({{"protocol": "direct", "host": "127.0.0.1", "port": {},
                                        "remote": "{}"}})",
                                   gateway.port(), unused_relay));
    else
        write_settings(
            fmt::format(R"({{"protocol": "ws", "remote": "{}"}})", relay.url("/api/ws/l2")));

    ScopedEnv workers("TARNWICK_WORKER_THREADS",
                      c.workers ? std::optional<std::string>(c.workers) : std::nullopt);
    auto built = Runtime::build();
    ASSERT_TRUE(built);
    std::unique_ptr<Runtime> runtime = std::move(*built);

    // Run 0 is the QUIC run whose lookup hangs; runs 1 and 2 follow on the saved settings.
    std::vector<bool> showed_data;
    std::size_t ws_sessions = 0;
    int run = 0;
    RunDisplay display = [&](FeedState state) -> Result<TuiOutcome> {
        const int index = run++;
        if (index == 0) {
            EXPECT_TRUE(eventually([&] { return hang_.entered() == 1; }));
            return TuiOutcome::reload_settings();
        }
        bool shown = false;
        if (c.direct) {
            shown = state.connected && state.connected->load();
        } else if (auto session = relay.wait_session(ws_sessions++, kWait);
                   session && session->wait_texts(1, kWait)) {
            session->send_binary(simkit::depth_frame(1, 0, 0, "bid", 1.5, 10, "ARCA"));
            shown = book_shows_a_bid(state);
        }
        showed_data.push_back(shown);
        return index == 1 ? TuiOutcome::switch_symbol("MSFT") : TuiOutcome::quit();
    };

    Args args;
    args.protocol = "quic";
    args.quic_url = "quic://relay.hang.test:4433";
    args.remote = unused_relay;
    auto& main = runtime->main_context();
    std::optional<Result<void>> result;
    asio::co_spawn(main,
                   run_feed_loop(args, "ABAT", "quic", args.remote, args.quic_url,
                                 args.tunnel_quic_url, std::move(display)),
                   [&](std::exception_ptr error, Result<void> outcome) {
                       if (error) outcome = fail("exception");
                       result = std::move(outcome);
                   });
    // Bounded: a worker held by the lookup would stall the later runs for good.
    const auto deadline = std::chrono::steady_clock::now() + 4 * kWait;
    while (!result && std::chrono::steady_clock::now() < deadline) main.run_for(50ms);
    EXPECT_TRUE(result && *result) << "the feed loop did not finish, or failed";
    EXPECT_EQ(showed_data, (std::vector<bool>{true, true}));
    // The QUIC run's task gave up its lookup at the feed stop.
    EXPECT_TRUE(logs_->wait_for("L2 QUIC: clean disconnect for ABAT", 5000ms));

    // The lookup still hangs; the teardown does not wait for it.
    EXPECT_EQ(hang_.entered(), 1);
    auto teardown = std::async(std::launch::async, [&] { runtime.reset(); });
    const bool prompt = teardown.wait_for(kWait) == std::future_status::ready;
    hang_.open();
    teardown.wait();
    EXPECT_TRUE(prompt) << "the runtime's teardown waited for the lookup";
}

INSTANTIATE_TEST_SUITE_P(Workers, HangingRelayLookup,
                         ::testing::Values(LookupFeedCase{"ws_one_worker", "1", false},
                                           LookupFeedCase{"ws_two_workers", "2", false},
                                           LookupFeedCase{"ws_default_workers", nullptr, false},
                                           LookupFeedCase{"direct_one_worker", "1", true},
                                           LookupFeedCase{"direct_two_workers", "2", true},
                                           LookupFeedCase{"direct_default_workers", nullptr, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SwitchCase {
    const char* name;
    const char* workers;  // TARNWICK_WORKER_THREADS; null: the default count
    std::size_t switches;
};

// The symbol of feed run `index`: all of one length, so that none is the start of another.
std::string symbol_of(std::size_t index) {
    return {'Q', static_cast<char>('A' + index / 26 % 26), static_cast<char>('A' + index % 26)};
}

// Symbol switches while the QUIC relay's name hangs (its name server never answers, as
// one whose TCP answer never comes), then a relay named in the hosts file, then the
// relay's name again as its name server answers.
class HungRelayNameSwitches : public ::testing::TestWithParam<SwitchCase> {
  protected:
    test::TemporaryHome home_{"tarnwick-lookup"};
    simkit::TrustSharedTestCa trust_ca_;
    log::ScopedLogCapture logs_;
    test::HangingLookup slow_{".slow.test", "127.0.0.1"};
};

TEST_P(HungRelayNameSwitches, AHostsFileNameConnectsAtOnceAndTheRelayNameWhenItsServerAnswers) {
    const SwitchCase& c = GetParam();
    simkit::FakeRelayOptions options;
    const std::string frame = simkit::depth_frame(1, 0, 0, "bid", 1.5, 10, "ARCA");
    options.frames.push_back({simkit::RelayFrame::Kind::Datagram, {frame.begin(), frame.end()}});
    simkit::FakeQuicRelay relay(std::move(options));
    const std::string hung_url = fmt::format("quic://relay.slow.test:{}", relay.port());
    const std::string local_url = fmt::format("quic://localhost:{}", relay.port());
    auto settings = [](const std::string& url) {
        return fmt::format(R"({{"protocol": "quic", "quic_url": "{}"}})", url);
    };
    home_.write_settings(settings(hung_url));

    ScopedEnv workers("TARNWICK_WORKER_THREADS",
                      c.workers ? std::optional<std::string>(c.workers) : std::nullopt);
    auto built = Runtime::build();
    ASSERT_TRUE(built);
    std::unique_ptr<Runtime> runtime = std::move(*built);

    std::size_t run = 0;
    std::size_t bounded_runs = 0;  // hung runs that waited for it, on a bounded number of threads
    bool local_shown = false;
    bool relay_shown = false;
    RunDisplay display = [&](FeedState state) -> Result<TuiOutcome> {
        const std::size_t index = run++;
        if (index < c.switches) {
            // This run waits for the hung name (the one before it has let go), then the
            // user switches: to the next symbol, or at the end to the relay in the hosts file.
            const bool waits =
                (index == 0 ||
                 logs_->wait_for("L2 QUIC: clean disconnect for " + symbol_of(index - 1), kWait)) &&
                eventually([] { return waited_lookups() == 1; });
            if (!waits || outstanding_lookups() > kMaxThreadsPerQuery) return TuiOutcome::quit();
            ++bounded_runs;
            if (index + 1 < c.switches) return TuiOutcome::switch_symbol(symbol_of(index + 1));
            home_.write_settings(settings(local_url));
            return TuiOutcome::reload_settings();
        }
        if (index == c.switches) {
            local_shown = book_shows_a_bid(state);
            home_.write_settings(settings(hung_url));
            return TuiOutcome::reload_settings();
        }
        // The relay's name again, still hung; then its name server answers.
        EXPECT_TRUE(eventually([] { return waited_lookups() == 1; }));
        slow_.open();
        relay_shown = book_shows_a_bid(state);
        return TuiOutcome::quit();
    };

    Args args;
    args.protocol = "quic";
    args.quic_url = hung_url;
    auto& main = runtime->main_context();
    std::optional<Result<void>> result;
    asio::co_spawn(main,
                   run_feed_loop(args, symbol_of(0), "quic", args.remote, args.quic_url,
                                 args.tunnel_quic_url, std::move(display)),
                   [&](std::exception_ptr error, Result<void> outcome) {
                       if (error) outcome = fail("exception");
                       result = std::move(outcome);
                   });
    const auto deadline = std::chrono::steady_clock::now() + 12 * kWait;
    while (!result && std::chrono::steady_clock::now() < deadline) main.run_for(50ms);
    EXPECT_TRUE(result && *result) << "the feed loop did not finish, or failed";
    EXPECT_EQ(bounded_runs, c.switches);
    EXPECT_EQ(run, c.switches + 2);
    EXPECT_TRUE(local_shown) << "the relay named in the hosts file showed no data";
    EXPECT_TRUE(relay_shown) << "the relay's name did not connect once it resolved";
    // A run that asks before the run it replaced has let go joins that run's lookup, so how
    // many threads asked depends on the order the two runs' tasks take; never more than the
    // bound, whatever the number of switches.
    EXPECT_GE(slow_.entered(), 1);
    EXPECT_LE(slow_.entered(), static_cast<int>(std::min(c.switches, kMaxThreadsPerQuery)));
    EXPECT_FALSE(logs_->contains("DNS resolution failed"));
    EXPECT_EQ(relay.connections(), 2u);

    auto teardown = std::async(std::launch::async, [&] { runtime.reset(); });
    EXPECT_EQ(teardown.wait_for(kWait), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(Switches, HungRelayNameSwitches,
                         ::testing::Values(SwitchCase{"switches_20_one_worker", "1", 20},
                                           SwitchCase{"switches_100_one_worker", "1", 100},
                                           SwitchCase{"switches_100_default_workers", nullptr,
                                                      100}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick
