// A relay whose host name never resolves must not hold up the feed runs that follow it,
// nor the program's exit, whatever the number of workers.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/feed_loop.hpp"
#include "core/log_capture.hpp"
#include "core/runtime.hpp"
#include "fixtures/fake_gateway/fake_gateway.hpp"
#include "fixtures/ws_relay/fake_ws_server.hpp"
#include "fixtures/ws_relay/l2_frames.hpp"
#include "support/eventually.hpp"
#include "support/hanging_lookup.hpp"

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

class HangingRelayLookup : public ::testing::TestWithParam<LookupFeedCase> {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarnwick-lookup-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        home_ = pattern;
        home_env_.emplace("HOME", home_.string());
    }
    void TearDown() override {
        home_env_.reset();
        fs::remove_all(home_);
    }

    void write_settings(const std::string& text) {
        const fs::path path = home_ / ".config" / "pelorin" / "tarnwick-tui.json";
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    fs::path home_;
    std::optional<ScopedEnv> home_env_;
    log::ScopedLogCapture logs_;
    test::HangingLookup hang_;
};

TEST_P(HangingRelayLookup, LaterRunsShowTheirDataAndTheRuntimeEndsWithoutWaiting) {
    const LookupFeedCase& c = GetParam();
    fixtures::FakeWsServer relay;
    fake_gateway::FakeGateway gateway;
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
            session->send_binary(fixtures::depth_frame(1, 0, 0, "bid", 1.5, 10, "ARCA"));
            shown = eventually([&] {
                std::lock_guard lock(state.book->mutex);
                return state.book->value.max_row_price(BookSide::Bid).has_value();
            });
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

}  // namespace
}  // namespace tarnwick
