#pragma once

// A UDP relay on 127.0.0.1 between one client and a server that can drop, reorder and
// delay datagrams, and that records the largest datagram seen each way. It sees datagrams as
// the network carries them: a segmented send arrives as its separate datagrams. It can
// also stand for a server that lost its state: cut() stops the passing both ways, and
// send_to_client() sends the client datagrams of the test's own making from the
// server's address as the client knows it.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace tarnwick::quic::test {

struct Faults {
    std::size_t spare_first = 0;  // datagrams each way passed untouched (the handshake)
    std::size_t drop_every = 0;   // then drops every n-th datagram; 0: none
    std::size_t swap_every = 0;   // then holds every n-th back behind the next one; 0: none
    // Each datagram passed is held this long first, either way: a path's latency.
    std::chrono::milliseconds delay{0};
};

class LossyProxy {
  public:
    using udp = boost::asio::ip::udp;

    LossyProxy(udp::endpoint server, Faults faults)
        : server_(server),
          faults_(faults),
          front_(io_, udp::endpoint(loopback(), 0)),
          back_(io_, udp::endpoint(loopback(), 0)) {
        thread_ = std::thread([this] { run(); });
    }
    ~LossyProxy() {
        stop_ = true;
        thread_.join();
    }
    LossyProxy(const LossyProxy&) = delete;
    LossyProxy& operator=(const LossyProxy&) = delete;

    [[nodiscard]] udp::endpoint address() const { return front_.local_endpoint(); }
    // Largest datagram from the client to the server, and back.
    [[nodiscard]] std::size_t largest_up() const { return up_.largest.load(); }
    [[nodiscard]] std::size_t largest_down() const { return down_.largest.load(); }
    [[nodiscard]] std::size_t dropped() const { return up_.dropped + down_.dropped; }

    // From now on every datagram is dropped, either way.
    void cut() { cut_ = true; }
    // Sends `d` to the client (once it has sent something); false when that has not
    // happened within a second.
    bool send_to_client(std::vector<std::uint8_t> d) {
        std::unique_lock lock(inject_mu_);
        inject_.push_back(std::move(d));
        if (inject_cv_.wait_for(lock, std::chrono::seconds(1), [this] { return inject_.empty(); }))
            return true;
        inject_.clear();
        return false;
    }

  private:
    struct Way {
        std::size_t seen = 0;
        std::atomic<std::size_t> largest{0};
        std::atomic<std::size_t> dropped{0};
        std::optional<std::vector<std::uint8_t>> held;
    };

    static boost::asio::ip::address loopback() { return boost::asio::ip::address_v4::loopback(); }

    void send_injected(const udp::endpoint& client) {
        std::lock_guard lock(inject_mu_);
        if (inject_.empty()) return;
        boost::system::error_code ec;
        for (const auto& d : inject_) front_.send_to(boost::asio::buffer(d), client, 0, ec);
        inject_.clear();
        inject_cv_.notify_all();
    }

    void pass(Way& way, udp::socket& out, const udp::endpoint& to, std::vector<std::uint8_t> d) {
        if (cut_) return;
        ++way.seen;
        way.largest = std::max(way.largest.load(), d.size());
        boost::system::error_code ec;
        const bool faulty = way.seen > faults_.spare_first;
        if (faulty && faults_.drop_every != 0 && way.seen % faults_.drop_every == 0) {
            ++way.dropped;
            return;
        }
        if (faulty && faults_.swap_every != 0 && way.seen % faults_.swap_every == 0 && !way.held) {
            way.held = std::move(d);
            return;
        }
        forward(out, to, std::move(d));
        if (way.held) {
            forward(out, to, std::move(*way.held));
            way.held.reset();
        }
    }

    struct Delayed {
        std::chrono::steady_clock::time_point due;
        udp::socket* out;
        udp::endpoint to;
        std::vector<std::uint8_t> d;
    };

    void forward(udp::socket& out, const udp::endpoint& to, std::vector<std::uint8_t> d) {
        boost::system::error_code ec;
        if (faults_.delay.count() == 0) {
            out.send_to(boost::asio::buffer(d), to, 0, ec);
            return;
        }
        delayed_.push_back(
            {std::chrono::steady_clock::now() + faults_.delay, &out, to, std::move(d)});
    }

    // Sends the delayed datagrams that are due, in order; returns the wait until the next.
    int send_due() {
        boost::system::error_code ec;
        const auto now = std::chrono::steady_clock::now();
        while (!delayed_.empty() && delayed_.front().due <= now) {
            auto& next = delayed_.front();
            next.out->send_to(boost::asio::buffer(next.d), next.to, 0, ec);
            delayed_.erase(delayed_.begin());
        }
        if (delayed_.empty()) return 20;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(delayed_.front().due - now);
        return static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 20));
    }

    void run() {
        std::vector<std::uint8_t> buf(65536);
        std::optional<udp::endpoint> client;
        while (!stop_) {
            pollfd fds[2] = {{front_.native_handle(), POLLIN, 0},
                             {back_.native_handle(), POLLIN, 0}};
            if (client) send_injected(*client);
            if (::poll(fds, 2, send_due()) <= 0) continue;
            boost::system::error_code ec;
            if (fds[0].revents & POLLIN) {
                udp::endpoint from;
                const std::size_t n = front_.receive_from(boost::asio::buffer(buf), from, 0, ec);
                if (!ec) {
                    client = from;
                    pass(up_, back_, server_, {buf.begin(), buf.begin() + static_cast<long>(n)});
                }
            }
            if ((fds[1].revents & POLLIN) && client) {
                udp::endpoint from;
                const std::size_t n = back_.receive_from(boost::asio::buffer(buf), from, 0, ec);
                if (!ec)
                    pass(down_, front_, *client, {buf.begin(), buf.begin() + static_cast<long>(n)});
            }
        }
    }

    udp::endpoint server_;
    Faults faults_;
    boost::asio::io_context io_;
    udp::socket front_;  // faces the client
    udp::socket back_;   // faces the server
    Way up_, down_;
    std::vector<Delayed> delayed_;  // by due time: one delay for all
    std::atomic<bool> stop_{false};
    std::atomic<bool> cut_{false};
    std::mutex inject_mu_;
    std::condition_variable inject_cv_;
    std::vector<std::vector<std::uint8_t>> inject_;
    std::thread thread_;
};

}  // namespace tarnwick::quic::test
