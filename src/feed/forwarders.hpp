#pragma once

// Forwarder tasks: each drains one item channel into the feed state. A forwarder ends
// when its channel is closed by every producer and drained, never on the shutdown signal.
// Items are taken in batches and each batch is stored under one lock per value, one lock
// at a time.

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/channel.hpp"
#include "feed/locked.hpp"
#include "market/items.hpp"
#include "market/order_book.hpp"

namespace tarnwick {

// Items a forwarder takes at once: bounds how long it holds a lock the display waits for.
inline constexpr std::size_t FORWARD_BATCH_MAX = 256;

boost::asio::awaitable<void> forward_depth_updates(Receiver<DepthUpdate> rx,
                                                   Shared<OrderBook> book);
boost::asio::awaitable<void> forward_trades(Receiver<TradePrint> rx,
                                            Shared<std::deque<double>> price_history,
                                            Shared<std::deque<TradePrint>> trade_tape);
boost::asio::awaitable<void> forward_value_pair(Receiver<VolumeStats> rx, Shared<double> first,
                                                Shared<double> second);
boost::asio::awaitable<void> forward_value_pair(Receiver<LuldBand> rx, Shared<double> first,
                                                Shared<double> second);
boost::asio::awaitable<void> forward_contract_info(Receiver<std::optional<ContractSummary>> rx,
                                                   Shared<std::optional<ContractSummary>> contract);
boost::asio::awaitable<void> forward_depth_status(Receiver<std::string> rx,
                                                  Shared<std::string> depth_status);
boost::asio::awaitable<void> forward_luld_bands(Receiver<LuldBand> rx, Shared<double> limit_up,
                                                Shared<double> limit_down,
                                                std::shared_ptr<std::atomic<bool>> luld_active,
                                                std::shared_ptr<std::atomic<bool>> connected);

}  // namespace tarnwick
