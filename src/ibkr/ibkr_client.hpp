#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/args.hpp"
#include "core/error.hpp"
#include "core/shutdown.hpp"
#include "feed/channels.hpp"

namespace tarnwick {

// Connects to TWS or IB Gateway (with client-id retry) and starts the subscriptions.
boost::asio::awaitable<Result<IbkrChannels>> connect_ibkr_and_subscribe(std::string symbol, Args args,
                                                                       ShutdownReceiver shutdown);

}  // namespace tarnwick
