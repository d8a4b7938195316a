#pragma once

// Process start and exit: the runtime, the start-up steps and the exit status.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace tarnwick {

// The mode line, logged once at start-up.
void emit_direct_mode_event(const std::string& host, std::uint16_t port, std::int32_t client_id);
void emit_quic_mode_event(const std::string& url);
void emit_tunnel_mode_event(const std::string& url, const std::string& backend_host);
void emit_ws_mode_event(const std::string& url);

// Set when start-up ended the process early: help, version or a usage error (already
// printed), or a fatal stop.
struct EarlyExit {
    int status = 0;
    std::string report;  // for standard error, printed after the runtime has stopped
};

// The start-up steps and then the feed loop. `early` must outlive the coroutine.
boost::asio::awaitable<Result<void>> async_main(int argc, const char* const* argv,
                                                std::optional<EarlyExit>* early);

// The whole process: builds the runtime, runs async_main on this thread, shuts the
// runtime down and gives the exit status (0, 1, 2 or 101).
int run_program(int argc, const char* const* argv);

}  // namespace tarnwick
