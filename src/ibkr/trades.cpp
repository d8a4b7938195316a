/*
 * Runs the trade-tick and RT Volume subscriptions of one symbol. Each entry point returns at once
 * if the feed has already stopped; otherwise it makes its request on the client and hands the
 * result, its log lines and an item converter to serve_subscription. Both pass an empty
 * ConnectedFlag, so a failed request or an ended stream here leaves the connected flag alone.
 * Trade items become TradePrint values, while the RT Volume converter keeps state from item to
 * item and sends VolumeStats.
 */
#include "ibkr/ibkr.hpp"
#include "ibkr/subscription.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace tarnwick {

using namespace ibkr_detail;

namespace {

// Request arguments passed unchanged to req_tick_by_tick and req_mkt_data below.
constexpr const char* TICK_BY_TICK_TYPE = "AllLast";
constexpr std::int32_t NUMBER_OF_TICKS = 0;
constexpr bool IGNORE_SIZE = false;
constexpr const char* RT_VOLUME_GENERIC_TICKS = "233";
constexpr bool SNAPSHOT = false;
constexpr bool REGULATORY_SNAPSHOT = false;

// Each line is a runtime format string: serve_subscription fills the first {} with the symbol and,
// in failed, the second with the error's text.
constexpr SubscriptionLines kTradeLines{
    .failed = "Failed to subscribe to trades for {}: {}",
    .active = "Trade tick subscription active for {}",
    .ended = "Trade tick stream ended for {}",
};
constexpr SubscriptionLines kRtVolumeLines{
    .failed = "Failed to subscribe to RT Volume for {}: {}",
    .active = "RT Volume subscription active for {}",
    .ended = "RT Volume stream ended for {}",
};

std::optional<ToSend<TradePrint>> take_trade_item(const std::string& symbol,
                                                  const tws::SubscriptionItem& item) {
    // Error items from the stream are logged and skipped, and the subscription keeps going.
    if (const auto* err = std::get_if<tws::ErrorItem>(&item)) {
        TW_WARN(log_target::kIbkr, "Trade tick error for {}: {}", symbol, err->display_text());
        return std::nullopt;
    }
    const auto* trade = std::get_if<tws::Trade>(&item);
    // Any other item that is not a trade is dropped without a log line.
    if (trade == nullptr) return std::nullopt;
    return ToSend<TradePrint>{trade_to_print(*trade), "Trade receiver dropped for {}"};
}

// Every Volume tick and every readable RT Volume tick sends both latest values.
struct RtVolumeItems {
    // Both start at 0.0, so a send made before the other kind of tick has arrived carries 0.0 for
    // the missing value.
    double total_volume = 0.0;
    double vwap = 0.0;

    std::optional<ToSend<VolumeStats>> operator()(const std::string& symbol,
                                                  const tws::SubscriptionItem& item) {
        if (const auto* err = std::get_if<tws::ErrorItem>(&item)) {
            TW_WARN(log_target::kIbkr, "RT Volume tick error for {}: {}", symbol,
                    err->display_text());
            return std::nullopt;
        }
        if (const auto* size = std::get_if<tws::TickSize>(&item);
            size != nullptr && size->tick_type == VOLUME_TICK_TYPE) {
            total_volume = size->size * VOLUME_TICK_MULTIPLIER;
            return ToSend<VolumeStats>{{total_volume, vwap}, "Volume receiver dropped for {}"};
        }
        if (const auto* text = std::get_if<tws::TickString>(&item);
            text != nullptr && text->tick_type == RT_VOLUME_TICK_TYPE) {
            const std::optional<double> parsed = parse_rt_volume_vwap(text->value);
            // An RT Volume string that does not parse is skipped and leaves vwap as it was.
            if (!parsed) return std::nullopt;
            vwap = *parsed;
            return ToSend<VolumeStats>{{total_volume, vwap}, "RtVolume receiver dropped for {}"};
        }
        return std::nullopt;
    }
};

}  // namespace

boost::asio::awaitable<void> subscribe_trade_ticks(tws::ClientHandle client, tws::Contract contract,
                                                   std::string symbol, Sender<TradePrint> tx,
                                                   ShutdownReceiver shutdown) {
    // Checked before the request, so no subscription is opened once the feed has stopped.
    if (shutdown.is_shutdown()) co_return;
    Result<tws::Subscription> requested =
        client->req_tick_by_tick(contract, TICK_BY_TICK_TYPE, NUMBER_OF_TICKS, IGNORE_SIZE);
    ConnectedFlag untouched;
    co_await serve_subscription(std::move(requested), kTradeLines, &take_trade_item,
                                std::move(symbol), std::move(tx), std::move(untouched),
                                std::move(shutdown));
}

boost::asio::awaitable<void> subscribe_rt_volume(tws::ClientHandle client, tws::Contract contract,
                                                 std::string symbol, Sender<VolumeStats> tx,
                                                 ShutdownReceiver shutdown) {
    if (shutdown.is_shutdown()) co_return;
    Result<tws::Subscription> requested =
        client->req_mkt_data(contract, RT_VOLUME_GENERIC_TICKS, SNAPSHOT, REGULATORY_SNAPSHOT);
    // The converter is moved into serve_subscription and lives as long as that task, so
    // total_volume and vwap carry over from item to item of this one subscription.
    RtVolumeItems take;
    ConnectedFlag untouched;
    co_await serve_subscription(std::move(requested), kRtVolumeLines, std::move(take),
                                std::move(symbol), std::move(tx), std::move(untouched),
                                std::move(shutdown));
}

}  // namespace tarnwick
