// Bytes per second through the tunnel (TCP client -> tunnel listener -> QUIC stream ->
// fake tunnel service -> TCP sink), next to the same transfer over raw loopback TCP.
//
// BM_BulkTunnelVsTcp alternates the two transfers in one run and reports the ratio and
// the process's CPU time per MB of each (both ends run in this process).
// BM_RoundTripTunnelVsTcp alternates 100-byte request/response round trips over raw TCP
// (to an echo server) and through the tunnel (the fake service echoes) and reports the
// p50 and p99 of each and of the time the tunnel adds.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/runtime.hpp"
#include "core/shutdown.hpp"
#include "simkit/fake_tunnel_service.hpp"
#include "simkit/test_ca.hpp"
#include "tunnel/accept_loop.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::size_t kTransferBytes = 32 * 1024 * 1024;

// Accepts connections one after another and reads each to its end, then closes it.
// With `echo` it writes back every byte it reads.
class Sink {
  public:
    explicit Sink(bool echo = false)
        : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        thread_ = std::thread([this, echo] {
            std::vector<char> buffer(64 * 1024);
            for (;;) {
                tcp::socket s(io_);
                boost::system::error_code ec;
                acceptor_.accept(s, ec);
                if (ec || stopping_) return;
                if (echo) s.set_option(tcp::no_delay(true), ec);
                while (!ec) {
                    const std::size_t n = s.read_some(asio::buffer(buffer), ec);
                    if (!ec && echo) asio::write(s, asio::buffer(buffer.data(), n), ec);
                }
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
    ::setenv("SSL_CERT_FILE", tarnwick::simkit::shared_test_ca().ca_cert.c_str(), 1);
    tarnwick::Runtime runtime{2};
    Sink sink;
    tarnwick::simkit::TunnelScript script;
    script.target_port = sink.address().port();
    tarnwick::simkit::TunnelService service(script);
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

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// A tunnel listener in front of the fake service, which bridges to `target_port` or,
// with 0, echoes.
struct Tunnel {
    explicit Tunnel(std::uint16_t target_port) : service(script_for(target_port)) {
        ::setenv("SSL_CERT_FILE", tarnwick::simkit::shared_test_ca().ca_cert.c_str(), 1);
        auto [t, r] = tarnwick::make_shutdown_signal();
        tx = std::move(t);
        auto l = tarnwick::block_on(
            tarnwick::start_tunnel_listener(service.url(), "bench-key", "ibkr", std::move(r)));
        if (l)
            listener = *l;
        else
            error = l.error().message();
    }
    ~Tunnel() {
        tx.send(true);
        tx.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    static tarnwick::simkit::TunnelScript script_for(std::uint16_t port) {
        tarnwick::simkit::TunnelScript script;
        script.target_port = port;
        return script;
    }
    tarnwick::simkit::TunnelService service;
    decltype(tarnwick::make_shutdown_signal().first) tx;
    tcp::endpoint listener;
    std::string error;
};

void BM_BulkTunnelVsTcp(benchmark::State& state) {
    tarnwick::Runtime runtime{2};
    Sink sink;
    Tunnel tunnel(sink.address().port());
    if (!tunnel.error.empty()) {
        state.SkipWithError(tunnel.error.c_str());
        return;
    }
    const std::vector<char> payload(kTransferBytes, 'x');
    double raw_s = 0, tun_s = 0, raw_cpu = 0, tun_cpu = 0;
    for (auto _ : state) {
        for (const bool through : {false, true}) {
            const double c0 = cpu_seconds();
            const auto t0 = std::chrono::steady_clock::now();
            if (!transfer(through ? tunnel.listener : sink.address(), payload)) {
                state.SkipWithError("transfer failed");
                return;
            }
            const double s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            (through ? tun_s : raw_s) += s;
            (through ? tun_cpu : raw_cpu) += cpu_seconds() - c0;
        }
    }
    const double mb = static_cast<double>(state.iterations() * kTransferBytes) / 1e6;
    state.counters["raw_MB_per_s"] = mb / raw_s;
    state.counters["tunnel_MB_per_s"] = mb / tun_s;
    state.counters["tunnel_pct_of_raw"] = 100.0 * raw_s / tun_s;
    state.counters["raw_cpu_ms_per_MB"] = raw_cpu * 1e3 / mb;
    state.counters["tunnel_cpu_ms_per_MB"] = tun_cpu * 1e3 / mb;
}

// Round trips of `size` bytes on one connection; each sample in microseconds.
bool round_trips(tcp::socket& s, std::size_t size, std::vector<double>& out, std::size_t count) {
    std::vector<char> msg(size, 'r'), back(size);
    boost::system::error_code ec;
    for (std::size_t i = 0; i < count; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        asio::write(s, asio::buffer(msg), ec);
        if (!ec) asio::read(s, asio::buffer(back), ec);
        if (ec) return false;
        out.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    return true;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_RoundTripTunnelVsTcp(benchmark::State& state) {
    constexpr std::size_t kMessage = 100;
    constexpr std::size_t kBatch = 50;  // round trips of one kind before switching
    tarnwick::Runtime runtime{2};
    Sink echo(true);
    Tunnel tunnel(0);
    if (!tunnel.error.empty()) {
        state.SkipWithError(tunnel.error.c_str());
        return;
    }
    asio::io_context io;
    tcp::socket raw(io), tun(io);
    boost::system::error_code ec;
    raw.connect(echo.address(), ec);
    if (!ec) tun.connect(tunnel.listener, ec);
    if (ec) {
        state.SkipWithError("connect failed");
        return;
    }
    raw.set_option(tcp::no_delay(true), ec);
    tun.set_option(tcp::no_delay(true), ec);
    std::vector<double> raw_us, tun_us;
    // Warm-up: the tunnel session's handshake and the first packets.
    std::vector<double> warm;
    if (!round_trips(tun, kMessage, warm, 20)) {
        state.SkipWithError("round trip failed");
        return;
    }
    for (auto _ : state) {
        if (!round_trips(raw, kMessage, raw_us, kBatch) ||
            !round_trips(tun, kMessage, tun_us, kBatch)) {
            state.SkipWithError("round trip failed");
            return;
        }
    }
    const double raw50 = percentile(raw_us, 0.5), tun50 = percentile(tun_us, 0.5);
    state.counters["raw_p50_us"] = raw50;
    state.counters["raw_p99_us"] = percentile(raw_us, 0.99);
    state.counters["tunnel_p50_us"] = tun50;
    state.counters["tunnel_p99_us"] = percentile(tun_us, 0.99);
    state.counters["added_p50_us"] = tun50 - raw50;
    state.counters["added_p99_us"] = percentile(tun_us, 0.99) - percentile(raw_us, 0.99);
}

BENCHMARK(BM_RawLoopbackTcp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThroughTunnel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BulkTunnelVsTcp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_RoundTripTunnelVsTcp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
