// SSL_CERT_FILE naming something that is not a small regular file: both TLS stacks fail
// the connection attempt at once with a logged error, instead of blocking on a FIFO or
// reading a device or a huge file whole.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "relay/quic_client.hpp"
#include "relay/trusted_roots.hpp"
#include "relay/ws_client.hpp"
#include "security/support.hpp"
#include "support/log_capture.hpp"

namespace tarnwick::security {
namespace {

namespace fs = std::filesystem;

enum class Kind { Fifo, Device, Oversized };

struct RootsCase {
    const char* name;
    Kind kind;
    const char* reason;
};

const RootsCase kRootsCases[] = {
    {"fifo", Kind::Fifo, "is not a regular file"},
    {"dev_zero", Kind::Device, "is not a regular file"},
    {"oversized", Kind::Oversized, "is too large"},
};

class BadTrustedRootsFile : public ::testing::TestWithParam<RootsCase> {
  protected:
    void SetUp() override {
        char name[] = "/tmp/tarnwick-roots-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
        path_ = dir_ / "roots.pem";
        switch (GetParam().kind) {
            case Kind::Fifo:
                ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
                break;
            case Kind::Device:
                fs::create_symlink("/dev/zero", path_);
                break;
            case Kind::Oversized:
                // The real roots, padded past the bound: only the size makes it bad.
                fs::copy_file(simkit::shared_test_ca().ca_cert, path_);
                fs::resize_file(path_, MAX_TRUSTED_ROOTS_BYTES + 1);
                break;
        }
        if (const char* old = std::getenv("SSL_CERT_FILE")) saved_ = old;
        ::setenv("SSL_CERT_FILE", path_.c_str(), 1);
    }
    void TearDown() override {
        // A reader stuck in open() on the FIFO goes on once a writer has come and gone.
        if (int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
        if (saved_)
            ::setenv("SSL_CERT_FILE", saved_->c_str(), 1);
        else
            ::unsetenv("SSL_CERT_FILE");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path dir_;
    fs::path path_;
    std::optional<std::string> saved_;
    Runtime runtime_{2};
};

TEST_P(BadTrustedRootsFile, QuicAttemptFailsWithALogLine) {
    log::ScopedLogCapture logs;
    auto [tx, rx] = make_shutdown_signal();
    // No server is needed: the attempt must fail before it sends anything.
    auto channels =
        spawn_quic_relay_client("quic://127.0.0.1:9", "ABAT", std::nullopt, false, std::move(rx));
    ASSERT_TRUE(logs->wait_for("L2 QUIC connection error for ABAT: SSL_CERT_FILE", 30s));
    EXPECT_TRUE(logs->contains(GetParam().reason));
    tx.send(true);
    tx.reset();
    EXPECT_TRUE(closes(channels.status_rx, 30s));
}

TEST_P(BadTrustedRootsFile, WssAttemptFailsWithALogLine) {
    log::ScopedLogCapture logs;
    auto [tx, rx] = make_shutdown_signal();
    auto channels = spawn_ws_relay_client("wss://127.0.0.1:9/api/ws/l2", "ABAT", std::nullopt,
                                          false, std::move(rx));
    ASSERT_TRUE(logs->wait_for("L2 WS connect failed (", 30s));
    EXPECT_TRUE(logs->contains("SSL_CERT_FILE \"" + path_.string() + "\" " + GetParam().reason));
    tx.send(true);
    tx.reset();
    EXPECT_TRUE(closes(channels.status_rx, 30s));
}

INSTANTIATE_TEST_SUITE_P(Files, BadTrustedRootsFile, ::testing::ValuesIn(kRootsCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::security
