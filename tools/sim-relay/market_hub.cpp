/*
 * Runs one SharedMarket per symbol, stepped every 20 ms by a detached coroutine that holds only a
 * weak_ptr, so a market lives while some MarketFeed holds it. Each step's batch goes to every
 * registered feed; a feed registers in its constructor and removes itself in its destructor. A
 * message feed queues the opening first and then every batch, and its next() sleeps on a timer
 * that push and close cancel. MarketHub keeps a weak_ptr per symbol, so a later subscriber to a
 * running symbol joins the same market.
 */
#include "sim-relay/market_hub.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sim-relay/sim_market.hpp"
#include "simkit/symbol_market.hpp"

namespace tarnwick::sim {

namespace asio = boost::asio;

namespace {
// One market step every 20 ms, however many subscribers there are.
constexpr auto kStep = std::chrono::milliseconds(20);
}  // namespace

struct SharedMarket {
    explicit SharedMarket(const std::string& symbol)
        : market(symbol, simkit::symbol_seed(symbol)) {}

    // Steps the market until its last subscriber has gone.
    static asio::awaitable<void> run(std::weak_ptr<SharedMarket> weak) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            timer.expires_after(kStep);
            auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            // self keeps the market alive for the rest of this step.
            auto self = weak.lock();
            if (ec || !self) co_return;
            const auto batch = self->market.step();
            // push only queues and wakes: no feed goes away inside this loop.
            for (auto* feed : self->feeds) feed->push(batch);
        }
    }

    SimMarket market;
    std::vector<MarketFeed*> feeds;  // each removes itself when dropped
};

// Registers with the market at once; a message feed starts with the opening queued, so its first
// next() returns the book as it stands.
MarketFeed::MarketFeed(asio::any_io_executor executor, std::shared_ptr<SharedMarket> market,
                       bool messages)
    : market_(std::move(market)), messages_(messages), wake_(std::move(executor)) {
    market_->feeds.push_back(this);
    if (messages_) {
        auto opening = market_->market.opening();
        waiting_.assign(std::make_move_iterator(opening.begin()),
                        std::make_move_iterator(opening.end()));
    }
}

MarketFeed::~MarketFeed() {
    std::erase(market_->feeds, this);
}

void MarketFeed::push(const std::vector<L2Message>& batch) {
    // A feed without messages, or a closed one, takes nothing.
    if (!messages_ || closed_) return;
    // Example: 4090 waiting plus a 60-row shifted book makes 4150, over kMaxWaiting, so the queue
    // becomes a fresh opening instead.
    if (waiting_.size() + batch.size() > kMaxWaiting) {
        // Too far behind: the book as it stands replaces what it had not taken yet.
        auto opening = market_->market.opening();
        waiting_.assign(std::make_move_iterator(opening.begin()),
                        std::make_move_iterator(opening.end()));
    } else {
        waiting_.insert(waiting_.end(), batch.begin(), batch.end());
    }
    // Wakes a next() suspended on the timer.
    wake_.cancel();
}

asio::awaitable<std::vector<L2Message>> MarketFeed::next() {
    // Loops because a cancel only ends the wait; the queue and closed_ are checked again on each
    // wake.
    while (waiting_.empty() && !closed_) {
        wake_.expires_at(asio::steady_timer::time_point::max());
        (void)co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    std::vector<L2Message> out;
    // After close() the result is always empty.
    if (closed_) co_return out;
    out.assign(std::make_move_iterator(waiting_.begin()), std::make_move_iterator(waiting_.end()));
    waiting_.clear();
    co_return out;
}

void MarketFeed::close() {
    closed_ = true;
    waiting_.clear();
    wake_.cancel();
}

double MarketFeed::mid() const {
    return market_->market.mid();
}

MarketHub::MarketHub(asio::any_io_executor executor) : executor_(std::move(executor)) {}

// A symbol over kMaxSymbol bytes is refused, even when its market runs. Expired entries go first,
// so kMaxMarkets counts only running markets; a symbol already running is joined even at the
// limit, and a new one starts stepping at once.
std::shared_ptr<MarketFeed> MarketHub::subscribe(const std::string& symbol, bool messages) {
    if (symbol.size() > kMaxSymbol) return nullptr;
    std::erase_if(markets_, [](const auto& entry) { return entry.second.expired(); });
    std::shared_ptr<SharedMarket> market;
    if (auto it = markets_.find(symbol); it != markets_.end()) market = it->second.lock();
    if (!market) {
        if (markets_.size() >= kMaxMarkets) return nullptr;
        market = std::make_shared<SharedMarket>(symbol);
        markets_[symbol] = market;
        asio::co_spawn(executor_, SharedMarket::run(market), asio::detached);
    }
    return std::make_shared<MarketFeed>(executor_, std::move(market), messages);
}

std::size_t MarketHub::markets() {
    // Pruned first, so markets whose last feed has gone are not counted.
    std::erase_if(markets_, [](const auto& entry) { return entry.second.expired(); });
    return markets_.size();
}

}  // namespace tarnwick::sim
