#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/args.hpp"
#include "core/error.hpp"
#include "core/shutdown.hpp"
#include "feed/channels.hpp"
#include "tws/client.hpp"

namespace tarnwick {

// Connects to TWS or IB Gateway (with client-id retry) and starts the subscriptions.
// `on_local_port` is told the local port of each connect attempt before it connects.
boost::asio::awaitable<Result<IbkrChannels>> connect_ibkr_and_subscribe(
    std::string symbol, Args args, ShutdownReceiver shutdown,
    tws::LocalPortHook on_local_port = {});

// Holds the connection until the feed stops, then clears the connected flag and lets
// the client handle go.
boost::asio::awaitable<void> release_direct_connection(std::string symbol,
                                                       ShutdownReceiver shutdown,
                                                       ConnectedFlag connected,
                                                       tws::ClientHandle client);

}  // namespace tarnwick
