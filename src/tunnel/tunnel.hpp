#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/args.hpp"
#include "core/error.hpp"
#include "feed/state.hpp"

namespace tarnwick {

// The whole "quic-tunnel" feed run: listener, accept loop, IBKR feed through the tunnel,
// the display, and the stop.
boost::asio::awaitable<Result<TuiOutcome>> run_quic_tunnel_session(std::string tunnel_url,
                                                                   std::string symbol, Args args);

}  // namespace tarnwick
