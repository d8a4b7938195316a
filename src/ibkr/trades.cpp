#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "ibkr/ibkr.hpp"
#include "ibkr/waits.hpp"

namespace tarnwick {

using namespace ibkr_detail;

namespace {
constexpr const char* TICK_BY_TICK_TYPE = "AllLast";
constexpr std::int32_t NUMBER_OF_TICKS = 0;
constexpr bool IGNORE_SIZE = false;
constexpr const char* RT_VOLUME_GENERIC_TICKS = "233";
constexpr bool SNAPSHOT = false;
constexpr bool REGULATORY_SNAPSHOT = false;
}  // namespace

boost::asio::awaitable<void> subscribe_trade_ticks(tws::ClientHandle client, tws::Contract contract,
                                                   std::string symbol, Sender<TradePrint> tx,
                                                   ShutdownReceiver shutdown) {
    if (shutdown.is_shutdown()) co_return;
    auto requested =
        client->req_tick_by_tick(contract, TICK_BY_TICK_TYPE, NUMBER_OF_TICKS, IGNORE_SIZE);
    if (!requested) {
        TW_ERROR(log_target::kIbkr, "Failed to subscribe to trades for {}: {}", symbol,
                 requested.error().message());
        co_return;
    }
    tws::Subscription sub = std::move(*requested);
    TW_INFO(log_target::kIbkr, "Trade tick subscription active for {}", symbol);
    for (;;) {
        NextItem next = co_await next_or_stop(sub, shutdown);
        if (next.stopped) {
            sub.release();
            co_return;
        }
        if (!next.item) break;
        if (auto* err = std::get_if<tws::ErrorItem>(&*next.item)) {
            TW_WARN(log_target::kIbkr, "Trade tick error for {}: {}", symbol, err->display_text());
            continue;
        }
        auto* trade = std::get_if<tws::Trade>(&*next.item);
        if (trade == nullptr) continue;
        SendOutcome sent = co_await send_or_stop(tx, trade_to_print(*trade), shutdown);
        if (sent == SendOutcome::Stopped) {
            sub.release();
            co_return;
        }
        if (sent == SendOutcome::ReceiverGone) {
            TW_DEBUG(log_target::kIbkr, "Trade receiver dropped for {}", symbol);
            break;
        }
    }
    TW_WARN(log_target::kIbkr, "Trade tick stream ended for {}", symbol);
    sub.release();
}

boost::asio::awaitable<void> subscribe_rt_volume(tws::ClientHandle client, tws::Contract contract,
                                                 std::string symbol, Sender<VolumeStats> tx,
                                                 ShutdownReceiver shutdown) {
    if (shutdown.is_shutdown()) co_return;
    auto requested =
        client->req_mkt_data(contract, RT_VOLUME_GENERIC_TICKS, SNAPSHOT, REGULATORY_SNAPSHOT);
    if (!requested) {
        TW_ERROR(log_target::kIbkr, "Failed to subscribe to RT Volume for {}: {}", symbol,
                 requested.error().message());
        co_return;
    }
    tws::Subscription sub = std::move(*requested);
    TW_INFO(log_target::kIbkr, "RT Volume subscription active for {}", symbol);
    double total_volume = 0.0;
    double vwap = 0.0;
    for (;;) {
        NextItem next = co_await next_or_stop(sub, shutdown);
        if (next.stopped) {
            sub.release();
            co_return;
        }
        if (!next.item) break;
        const char* dropped_line = nullptr;
        if (auto* err = std::get_if<tws::ErrorItem>(&*next.item)) {
            TW_WARN(log_target::kIbkr, "RT Volume tick error for {}: {}", symbol,
                    err->display_text());
            continue;
        } else if (auto* size = std::get_if<tws::TickSize>(&*next.item);
                   size != nullptr && size->tick_type == VOLUME_TICK_TYPE) {
            total_volume = size->size * VOLUME_TICK_MULTIPLIER;
            dropped_line = "Volume receiver dropped for {}";
        } else if (auto* text = std::get_if<tws::TickString>(&*next.item);
                   text != nullptr && text->tick_type == RT_VOLUME_TICK_TYPE) {
            auto parsed = parse_rt_volume_vwap(text->value);
            if (!parsed) continue;
            vwap = *parsed;
            dropped_line = "RtVolume receiver dropped for {}";
        } else {
            continue;
        }
        SendOutcome sent = co_await send_or_stop(tx, VolumeStats{total_volume, vwap}, shutdown);
        if (sent == SendOutcome::Stopped) {
            sub.release();
            co_return;
        }
        if (sent == SendOutcome::ReceiverGone) {
            TW_DEBUG(log_target::kIbkr, fmt::runtime(dropped_line), symbol);
            break;
        }
    }
    TW_WARN(log_target::kIbkr, "RT Volume stream ended for {}", symbol);
    sub.release();
}

}  // namespace tarnwick
