#pragma once

// The Interactive Brokers feed: the connect loop with client-id retry, the three
// subscription tasks and the contract-details task, and the pure conversions they use.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/args.hpp"
#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/shutdown.hpp"
#include "feed/channels.hpp"
#include "market/items.hpp"
#include "tws/client.hpp"
#include "tws/messages.hpp"

namespace tarnwick {

inline constexpr int CLIENT_ID_ATTEMPTS = 10;
inline constexpr double VOLUME_TICK_MULTIPLIER = 100.0;
inline constexpr std::int32_t VOLUME_TICK_TYPE = 8;
inline constexpr std::int32_t RT_VOLUME_TICK_TYPE = 48;

// "host:port" from the options, with the defaults for absent values.
[[nodiscard]] std::string ibkr_address(const Args& args);

// True when the gateway's account of a failed connect says the client id is taken (or
// that it closed during the handshake, which a taken id also causes).
[[nodiscard]] bool is_client_id_in_use_error(std::string_view text);

// Up to CLIENT_ID_ATTEMPTS connects, moving to the next client id while the gateway says
// the id is in use; the error of the last attempt made otherwise. `on_local_port` is
// told each attempt's local port before its connect (see tws::Client).
boost::asio::awaitable<Result<tws::ClientHandle>> connect_ibkr_with_retry(
    std::string address, std::int32_t client_id, tws::LocalPortHook on_local_port = {});

// Truncates toward zero, saturating at the 64-bit limits; NaN gives 0.
[[nodiscard]] std::int64_t ibkr_size_to_i64(double size);

[[nodiscard]] DepthUpdate depth_row_to_update(const tws::DepthRowL2& row);
[[nodiscard]] DepthUpdate plain_depth_row_to_update(const tws::DepthRow& row);

// "HH:MM:SS" of a UTC time.
[[nodiscard]] std::string format_trade_time(std::chrono::sys_seconds time);
[[nodiscard]] TradePrint trade_to_print(const tws::Trade& trade);

// The VWAP (fifth ';'-separated field) of an RT Volume text.
[[nodiscard]] std::optional<double> parse_rt_volume_vwap(std::string_view text);

boost::asio::awaitable<void> subscribe_market_depth(tws::ClientHandle client,
                                                    tws::Contract contract, std::int32_t rows,
                                                    std::string symbol, Sender<DepthUpdate> tx,
                                                    ConnectedFlag connected,
                                                    ShutdownReceiver shutdown);
boost::asio::awaitable<void> subscribe_trade_ticks(tws::ClientHandle client, tws::Contract contract,
                                                   std::string symbol, Sender<TradePrint> tx,
                                                   ShutdownReceiver shutdown);
boost::asio::awaitable<void> subscribe_rt_volume(tws::ClientHandle client, tws::Contract contract,
                                                 std::string symbol, Sender<VolumeStats> tx,
                                                 ShutdownReceiver shutdown);
boost::asio::awaitable<void> fetch_contract_details(std::string symbol, tws::ClientHandle client,
                                                    Sender<std::optional<ContractSummary>> tx,
                                                    ShutdownReceiver shutdown);

}  // namespace tarnwick
