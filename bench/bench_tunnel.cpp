// Bytes per second through the tunnel (TCP client -> tunnel listener -> QUIC stream ->
// fake tunnel service -> TCP sink), next to the same transfer over raw loopback TCP.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/runtime.hpp"
#include "core/shutdown.hpp"
#include "fixtures/test_ca/test_ca.hpp"
#include "fixtures/tunnel_service/tunnel_service.hpp"
#include "tunnel/accept_loop.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::size_t kTransferBytes = 32 * 1024 * 1024;

// Accepts connections one after another and reads each to its end, then closes it.
class Sink {
  public:
    Sink() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        thread_ = std::thread([this] {
            std::vector<char> buffer(64 * 1024);
            for (;;) {
                tcp::socket s(io_);
                boost::system::error_code ec;
                acceptor_.accept(s, ec);
                if (ec || stopping_) return;
                while (!ec) s.read_some(asio::buffer(buffer), ec);
            }
        });
    }
    ~Sink() {
        stopping_ = true;
        // Wakes the blocked accept.
        tcp::socket s(io_);
        boost::system::error_code ec;
        s.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    [[nodiscard]] tcp::endpoint address() const { return acceptor_.local_endpoint(); }

  private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Sends the payload, half-closes and waits for the end of the stream, which comes once
// the sink has read everything and closed.
bool transfer(const tcp::endpoint& to, const std::vector<char>& payload) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(to, ec);
    if (ec) return false;
    s.set_option(tcp::no_delay(true), ec);
    asio::write(s, asio::buffer(payload), ec);
    if (ec) return false;
    s.shutdown(tcp::socket::shutdown_send, ec);
    char byte;
    s.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof;
}

void run_transfers(benchmark::State& state, const tcp::endpoint& to) {
    const std::vector<char> payload(kTransferBytes, 'x');
    for (auto _ : state) {
        if (!transfer(to, payload)) {
            state.SkipWithError("transfer failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransferBytes));
}

void BM_RawLoopbackTcp(benchmark::State& state) {
    Sink sink;
    run_transfers(state, sink.address());
}

void BM_ThroughTunnel(benchmark::State& state) {
    ::setenv("SSL_CERT_FILE", tarnwick::test::shared_test_ca().ca_cert.c_str(), 1);
    tarnwick::Runtime runtime{2};
    Sink sink;
    tarnwick::fake_tunnel::Script script;
    script.target_port = sink.address().port();
    tarnwick::fake_tunnel::TunnelService service(script);
    auto [tx, rx] = tarnwick::make_shutdown_signal();
    auto listener = tarnwick::block_on(
        tarnwick::start_tunnel_listener(service.url(), "bench-key", "ibkr", std::move(rx)));
    if (!listener) {
        state.SkipWithError(listener.error().message().c_str());
        return;
    }
    run_transfers(state, *listener);
    tx.send(true);
    tx.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

BENCHMARK(BM_RawLoopbackTcp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThroughTunnel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
