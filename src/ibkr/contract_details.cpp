/*
 * Asks the gateway once for a stock's contract details and waits for the answer or for shutdown,
 * whichever comes first. It then sends exactly one item: the first record's long name, industry
 * and category, or an empty item when the request failed or found no record. A shutdown noticed
 * before the answer ends the task without sending anything.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "ibkr/ibkr.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace tarnwick {

namespace {
// Only the first record's texts are shown; the client keeps no more than that.
constexpr std::size_t CONTRACT_RECORDS_USED = 1;
}  // namespace

boost::asio::awaitable<void> fetch_contract_details(std::string symbol, tws::ClientHandle client,
                                                    Sender<std::optional<ContractSummary>> tx,
                                                    ShutdownReceiver shutdown) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (shutdown.is_shutdown()) co_return;
    tws::Contract contract = tws::stock_contract(symbol);
    std::optional<tws::ContractDetailsResult> answer;
    auto pending = client->req_contract_details(contract, CONTRACT_RECORDS_USED);
    if (!pending) {
        // A request that could not even be made is treated as a failed answer, so it is logged and
        // still yields one empty item.
        answer = tws::ContractDetailsResult(std::unexpected(pending.error()));
    } else {
        for (;;) {
            // Checked after every wake, because the wait below also ends on shutdown.
            if (shutdown.is_shutdown()) co_return;
            // An answer that is already there is taken before any wait.
            answer = pending->try_get();
            if (answer) break;
            co_await (pending->wait_ready() || shutdown.wait_for_shutdown());
        }
    }
    std::optional<ContractSummary> item;
    if (!*answer) {
        TW_WARN(log_target::kIbkr, "Failed to fetch contract details for {}: {}", symbol,
                answer->error().message());
    } else if ((*answer)->empty()) {
        TW_WARN(log_target::kIbkr, "No contract details found for {}", symbol);
    } else {
        const tws::ContractDetails& first = (*answer)->front();
        TW_INFO(log_target::kIbkr, "{}: {} | {} / {}", symbol, first.long_name, first.industry,
                first.category);
        item = ContractSummary{first.long_name, first.industry, first.category};
    }
    // The one item; a gone forwarder simply means nobody wants it.
    (void)co_await tx.send(std::move(item));
}

}  // namespace tarnwick
