/*
 * Starts one market-depth subscription and hands its result to the shared subscription loop. Along
 * with the result go the depth log lines and the function that turns each stream item into an
 * update to send or into nothing. Both full-book rows and plain rows become the same DepthUpdate;
 * plain rows carry an empty name.
 */
#include "ibkr/ibkr.hpp"
#include "ibkr/subscription.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace tarnwick {

using namespace ibkr_detail;

namespace {

constexpr bool SMART_DEPTH = true;

// Each line's first {} takes the symbol; the failure line has a second one for the error text.
constexpr SubscriptionLines kDepthLines{
    .failed = "Failed to subscribe to market depth for {}: {}",
    .active = "Market depth subscription active for {}",
    .ended = "Market depth stream ended for {}",
};
// Goes along with every update to send, as the message for when its receiver has gone.
constexpr std::string_view kDepthReceiverGone = "Depth receiver dropped for {}";

// Rows become updates; notices and errors are logged and the stream goes on.
std::optional<ToSend<DepthUpdate>> take_depth_item(const std::string& symbol,
                                                   const tws::SubscriptionItem& item) {
    if (const auto* l2 = std::get_if<tws::DepthRowL2>(&item))
        return ToSend<DepthUpdate>{depth_row_to_update(*l2), kDepthReceiverGone};
    if (const auto* row = std::get_if<tws::DepthRow>(&item))
        return ToSend<DepthUpdate>{plain_depth_row_to_update(*row), kDepthReceiverGone};
    if (const auto* err = std::get_if<tws::ErrorItem>(&item)) {
        TW_WARN(log_target::kIbkr, "Depth error for {}: {}", symbol, err->display_text());
    } else if (const auto* notice = std::get_if<tws::Notice>(&item)) {
        TW_WARN(log_target::kIbkr, "Depth notice for {}: {}", symbol, notice->message);
    }
    // Any item that is not a row, whether logged or not, yields nothing to send.
    return std::nullopt;
}

}  // namespace

boost::asio::awaitable<void> subscribe_market_depth(tws::ClientHandle client,
                                                    tws::Contract contract, std::int32_t rows,
                                                    std::string symbol, Sender<DepthUpdate> tx,
                                                    ConnectedFlag connected,
                                                    ShutdownReceiver shutdown) {
    // A task started after shutdown makes no request at all.
    if (shutdown.is_shutdown()) co_return;
    // The result goes on to serve_subscription as it is, whether the request succeeded or failed.
    Result<tws::Subscription> requested = client->req_mkt_depth(contract, rows, SMART_DEPTH);
    co_await serve_subscription(std::move(requested), kDepthLines, &take_depth_item,
                                std::move(symbol), std::move(tx), std::move(connected),
                                std::move(shutdown));
}

}  // namespace tarnwick
