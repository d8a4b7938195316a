// sim-gateway: a fake TWS / IB Gateway on 127.0.0.1 with a simulated market, so that
// direct mode can be shown without a broker account.
//
//   sim-gateway [--port N] [--in-use ID]... [--remote URL]
//
// Prints the port it listens on and a viewer command line that reads it (with --remote, a
// relay WebSocket URL whose LULD feed gives that viewer its LULD band); stops on SIGINT or
// SIGTERM.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "market.hpp"
#include "simkit/fake_gateway.hpp"
#include "simkit/shell_word.hpp"

namespace {

volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) {
    stop_requested = 1;
}

int usage() {
    std::fputs("usage: sim-gateway [--port N] [--in-use CLIENT_ID]... [--remote URL]\n", stderr);
    return 2;
}

// The viewer of the same build: <build>/bin/tarnwick-tui beside <build>/tools/sim-gateway/,
// relative to the working folder when it lies below it.
std::string viewer_path() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return "tarnwick-tui";
    const fs::path viewer = self.parent_path().parent_path().parent_path() / "bin" / "tarnwick-tui";
    const fs::path relative = viewer.lexically_proximate(fs::current_path(ec));
    if (!ec && !relative.empty() && *relative.begin() != "..") return relative.string();
    return viewer.string();
}

std::string hint(std::uint16_t port, const std::optional<std::string>& remote) {
    std::string command = fmt::format("{} AAPL --direct --host 127.0.0.1 --port {}",
                                      tarnwick::simkit::shell_word(viewer_path()), port);
    if (remote)
        return fmt::format("  try: {} --remote {}\n", command,
                           tarnwick::simkit::shell_word(*remote));
    return fmt::format(
        "  try: {}\n"
        "  (its LULD line, l, takes the band from a relay's LULD feed: start sim-relay and add\n"
        "  --remote ws://127.0.0.1:8765/api/ws/l2, or give sim-gateway --remote URL)\n",
        command);
}

bool read_number(const char* text, long lo, long hi, long& out) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarnwick;
    simkit::GatewayOptions options;
    std::optional<std::string> remote;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        long v = 0;
        if (arg == "--port" && i + 1 < argc && read_number(argv[i + 1], 0, 65535, v)) {
            options.port = static_cast<std::uint16_t>(v);
            ++i;
        } else if (arg == "--in-use" && i + 1 < argc &&
                   read_number(argv[i + 1], -2147483648L, 2147483647L, v)) {
            options.client_ids_in_use.insert(static_cast<int>(v));
            ++i;
        } else if (arg == "--remote" && i + 1 < argc) {
            remote = argv[++i];
        } else {
            return usage();
        }
    }

    sim::SimulatedMarket market(std::random_device{}());
    options.on_request = [&market](simkit::FakeGateway& gw,
                                   const simkit::RecordedRequest& r) {
        market.on_request(gw, r);
    };
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    try {
        simkit::FakeGateway gw(options);
        std::fputs(fmt::format("sim-gateway listening on 127.0.0.1:{}\n{}", gw.port(),
                               hint(gw.port(), remote))
                       .c_str(),
                   stdout);
        std::fflush(stdout);
        while (!stop_requested) {
            market.step(gw);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sim-gateway: %s\n", e.what());
        return 1;
    }
    return 0;
}
