#pragma once

// Shared pieces of the tunnel tests: a runtime with captured logs and the test CA
// trusted, a listener of the tunnel with its own signal, and a test-side loop for TCP
// clients and targets whose every wait is bounded.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "core/runtime.hpp"
#include "core/shutdown.hpp"
#include "log/targets.hpp"
#include "simkit/fake_tunnel_service.hpp"
#include "simkit/test_ca.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "tunnel/accept_loop.hpp"
#include "tunnel/context.hpp"

namespace tarnwick::tunnel_test {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Only a failing wait runs this long; under sanitizers on a loaded two-core machine a
// step that includes a QUIC handshake has been seen to take over 5 s.
inline constexpr auto WAIT = std::chrono::seconds(15);
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The tunnel's lines, as "LEVEL message", in the order logged.
inline std::vector<std::string> lines_of(const log::CaptureLogger& logs, std::string_view target) {
    std::vector<std::string> out;
    for (const auto& line : logs.lines()) {
        if (line.target != target) continue;
        const char* level = line.level == log::Level::Error   ? "ERROR"
                            : line.level == log::Level::Warn  ? "WARN"
                            : line.level == log::Level::Info  ? "INFO"
                            : line.level == log::Level::Debug ? "DEBUG"
                                                              : "TRACE";
        out.push_back(std::string(level) + " " + line.message);
    }
    return out;
}

// Lines of the tunnel target that contain any of `needles`, in order.
inline std::vector<std::string> tunnel_lines(const log::CaptureLogger& logs) {
    return lines_of(logs, log_target::kTunnelClient);
}

inline std::string text_of(const tcp::endpoint& ep) {
    return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Runs test-side coroutines (TCP clients and targets) on one thread of their own; each
// call is bounded and reports a timeout as a test failure.
class TestLoop {
  public:
    template <class T>
    std::optional<T> run(awaitable<T> task, std::chrono::milliseconds limit = WAIT) {
        auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
        io_.restart();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (future.wait_for(0s) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline)
            io_.run_one_for(20ms);
        if (future.wait_for(0s) != std::future_status::ready) {
            ADD_FAILURE() << "test-side step timed out";
            return std::nullopt;
        }
        return future.get();
    }
    asio::io_context& io() { return io_; }

  private:
    asio::io_context io_;
};

inline awaitable<std::optional<tcp::socket>> connect_to(tcp::endpoint ep) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(ep, use_tuple);
    if (ec) co_return std::nullopt;
    co_return std::move(socket);
}

// Reads until the peer ends its side; the bytes, or none on an error.
inline awaitable<std::optional<std::string>> read_to_end(tcp::socket& socket) {
    std::string out;
    char buffer[16 * 1024];
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
        out.append(buffer, n);
        if (ec == asio::error::eof) co_return out;
        if (ec) co_return std::nullopt;
    }
}

inline awaitable<bool> write_text(tcp::socket& socket, std::string text) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), use_tuple);
    (void)n;
    co_return !ec;
}

inline awaitable<std::optional<std::string>> read_exactly(tcp::socket& socket, std::size_t n) {
    std::string out(n, '\0');
    auto [ec, got] = co_await asio::async_read(socket, asio::buffer(out), use_tuple);
    if (ec) co_return std::nullopt;
    (void)got;
    co_return out;
}

// A runtime, captured logs, the test CA trusted, a fake tunnel service and a tunnel
// listener pointed at it.
class TunnelFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", simkit::shared_test_ca().ca_cert.c_str(), 1);
    }
    void TearDown() override {
        if (listening_) stop();
        service_.reset();
        // Lets the tasks that watched the closed connections finish before the runtime goes.
        std::this_thread::sleep_for(50ms);
    }

    void start_service(simkit::TunnelScript script = {}) {
        service_ = std::make_unique<simkit::TunnelService>(std::move(script));
    }
    simkit::TunnelService& service() { return *service_; }

    void start_listener(std::string api_key = "secret-key", std::string url = {}) {
        auto [tx, rx] = make_shutdown_signal();
        shutdown_tx_ = std::move(tx);
        if (url.empty()) url = service_->url();
        auto bound =
            block_on(start_tunnel_listener(url, std::move(api_key), "ibkr", std::move(rx)));
        ASSERT_TRUE(bound) << bound.error().message();
        listener_ = *bound;
        listening_ = true;
    }
    void stop() {
        shutdown_tx_.send(true);
        shutdown_tx_.reset();
        listening_ = false;
        logs_->wait_for("Tunnel accept loop shutting down", WAIT);
    }

    std::optional<tcp::socket> connect_client() {
        auto socket = loop_.run(connect_to(listener_));
        if (!socket || !*socket) return std::nullopt;
        return std::move(**socket);
    }

    Runtime runtime_{3};
    log::ScopedLogCapture logs_;
    TestLoop loop_;
    std::unique_ptr<simkit::TunnelService> service_;
    ShutdownSender shutdown_tx_;
    tcp::endpoint listener_;
    bool listening_ = false;
};

}  // namespace tarnwick::tunnel_test
