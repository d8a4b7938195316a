#pragma once

// Peers for the soak tests: a QUIC relay that can be started again on the port of an
// earlier instance, and a TCP forwarder on a fixed port that puts a replaceable upstream
// (a WebSocket relay) behind one address. Both run on their own thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "quic/quic.hpp"
#include "simkit/fake_quic_relay.hpp"

namespace tarnwick::soak {

struct SoakRelayOptions {
    std::uint16_t port = 0;  // 0: a port the system chooses
    // Control-stream lines read before the relay stops reading it for good (the stream
    // stays open). 0: it never reads at all.
    std::size_t lines_to_read = std::numeric_limits<std::size_t>::max();
    // Whether the first line gets the {"status":"ok"} reply.
    bool answer = true;
    quic::TransportSettings transport;
};

class SoakQuicRelay {
  public:
    explicit SoakQuicRelay(SoakRelayOptions options = {});
    // Closes every connection with code 0 and "relay stopped" and frees the port.
    ~SoakQuicRelay();
    SoakQuicRelay(const SoakQuicRelay&) = delete;
    SoakQuicRelay& operator=(const SoakQuicRelay&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string url() const;
    [[nodiscard]] std::size_t connections() const;
    bool wait_connections(std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits until connection `index` has sent `lines` control lines.
    bool wait_lines(std::size_t index, std::size_t lines, std::chrono::milliseconds timeout) const;
    [[nodiscard]] std::optional<quic::CloseReason> close_reason(std::size_t index) const;
    bool wait_closed(std::size_t index, std::chrono::milliseconds timeout) const;

    // Sends on connection `index`; `send` returns once the frames are queued, `post`
    // at once.
    void send(std::size_t index, std::vector<simkit::RelayFrame> frames);
    void post(std::size_t index, std::vector<simkit::RelayFrame> frames);

    struct Session;
    struct State;

  private:
    SoakRelayOptions options_;
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::shared_ptr<State> state_;
    quic::Server server_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Listens on 127.0.0.1 and joins every accepted connection to a new connection to the
// current upstream port, byte for byte both ways. When either side ends, both close.
class TcpForwarder {
  public:
    TcpForwarder();
    ~TcpForwarder();
    TcpForwarder(const TcpForwarder&) = delete;
    TcpForwarder& operator=(const TcpForwarder&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    void set_upstream(std::uint16_t port) { upstream_.store(port); }

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    std::atomic<std::uint16_t> upstream_{0};
};

}  // namespace tarnwick::soak
