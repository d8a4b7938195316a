#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config/args.hpp"
#include "core/error.hpp"
#include "core/shutdown.hpp"
#include "feed/run.hpp"
#include "feed/state.hpp"

namespace tarnwick {

// The whole "quic-tunnel" feed run: listener, accept loop, IBKR feed through the tunnel,
// the display, and the stop.
boost::asio::awaitable<Result<TuiOutcome>> run_quic_tunnel_session(std::string tunnel_url,
                                                                   std::string symbol, Args args,
                                                                   RunDisplay display);

// A started tunnel feed run, up to the display.
struct TunnelFeed {
    FeedState state;
    ShutdownSender shutdown_tx;
    boost::asio::ip::tcp::endpoint listener;  // 127.0.0.1 and the port the system chose
};

// Everything of the run before the display: the option checks, the listener with its
// accept loop, the IBKR connect through the tunnel, the forwarders and the LULD feed.
boost::asio::awaitable<Result<TunnelFeed>> start_quic_tunnel_feed(std::string tunnel_url,
                                                                  std::string symbol, Args args);

}  // namespace tarnwick
