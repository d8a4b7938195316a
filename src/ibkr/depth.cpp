#include <atomic>

#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "ibkr/ibkr.hpp"
#include "ibkr/waits.hpp"

namespace tarnwick {

using namespace ibkr_detail;

namespace {
constexpr bool SMART_DEPTH = true;
}

boost::asio::awaitable<void> subscribe_market_depth(tws::ClientHandle client,
                                                    tws::Contract contract, std::int32_t rows,
                                                    std::string symbol, Sender<DepthUpdate> tx,
                                                    ConnectedFlag connected,
                                                    ShutdownReceiver shutdown) {
    if (shutdown.is_shutdown()) co_return;
    auto requested = client->req_mkt_depth(contract, rows, SMART_DEPTH);
    if (!requested) {
        TW_ERROR(log_target::kIbkr, "Failed to subscribe to market depth for {}: {}", symbol,
                 requested.error().message());
        connected->store(false, std::memory_order_relaxed);
        co_return;
    }
    tws::Subscription sub = std::move(*requested);
    TW_INFO(log_target::kIbkr, "Market depth subscription active for {}", symbol);
    for (;;) {
        NextItem next = co_await next_or_stop(sub, shutdown);
        if (next.stopped) {
            sub.release();  // cancels at the gateway; the release task owns the flag now
            co_return;
        }
        if (!next.item) break;
        DepthUpdate update;
        if (auto* l2 = std::get_if<tws::DepthRowL2>(&*next.item)) {
            update = depth_row_to_update(*l2);
        } else if (auto* row = std::get_if<tws::DepthRow>(&*next.item)) {
            update = plain_depth_row_to_update(*row);
        } else if (auto* err = std::get_if<tws::ErrorItem>(&*next.item)) {
            TW_WARN(log_target::kIbkr, "Depth error for {}: {}", symbol, err->display_text());
            continue;
        } else if (auto* notice = std::get_if<tws::Notice>(&*next.item)) {
            TW_WARN(log_target::kIbkr, "Depth notice for {}: {}", symbol, notice->message);
            continue;
        } else {
            continue;
        }
        SendOutcome sent = co_await send_or_stop(tx, std::move(update), shutdown);
        if (sent == SendOutcome::Stopped) {
            sub.release();
            co_return;
        }
        if (sent == SendOutcome::ReceiverGone) {
            TW_DEBUG(log_target::kIbkr, "Depth receiver dropped for {}", symbol);
            break;
        }
    }
    TW_WARN(log_target::kIbkr, "Market depth stream ended for {}", symbol);
    connected->store(false, std::memory_order_relaxed);
    sub.release();
}

}  // namespace tarnwick
