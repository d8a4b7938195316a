#pragma once

// TLS peers on 127.0.0.1 with a chosen certificate and protocol versions, to see what the
// clients refuse. Each runs on its own thread and counts the handshakes that completed.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "quic/quic.hpp"

namespace tarnwick::security {

struct QuicPeerOptions {
    std::string alpn;
    std::string certificate_file;
    std::string private_key_file;
    std::string tls_priority;  // empty: the QUIC layer's TLS 1.3 server default
};

// A QUIC server that answers the first line of each connection's first stream with
// {"status":"ok"}.
class QuicTlsPeer {
  public:
    explicit QuicTlsPeer(QuicPeerOptions options);
    ~QuicTlsPeer();
    QuicTlsPeer(const QuicTlsPeer&) = delete;
    QuicTlsPeer& operator=(const QuicTlsPeer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::size_t handshakes() const { return handshakes_->load(); }

  private:
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    quic::Server server_;
    std::uint16_t port_ = 0;
    std::shared_ptr<std::atomic<std::size_t>> handshakes_ =
        std::make_shared<std::atomic<std::size_t>>(0);
    std::thread thread_;
};

// A TCP server that runs an OpenSSL server handshake on each connection, limited to
// protocol versions [min_version, max_version] (TLS1_x_VERSION), then closes it.
class OpenSslTlsPeer {
  public:
    OpenSslTlsPeer(std::string certificate_file, std::string private_key_file, int min_version,
                   int max_version);
    ~OpenSslTlsPeer();
    OpenSslTlsPeer(const OpenSslTlsPeer&) = delete;
    OpenSslTlsPeer& operator=(const OpenSslTlsPeer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::size_t accepted() const { return accepted_->load(); }
    [[nodiscard]] std::size_t handshakes() const { return handshakes_->load(); }

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    std::shared_ptr<std::atomic<std::size_t>> accepted_ =
        std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<std::atomic<std::size_t>> handshakes_ =
        std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace tarnwick::security
