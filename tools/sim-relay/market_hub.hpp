#pragma once

// One simulated market per symbol, shared by every subscriber of that symbol over QUIC and
// WebSocket, so that two viewers of one symbol show one book and one tape. A market steps
// while it has a subscriber and is dropped with its last one; a subscriber that joins late
// gets the book as it stands, then the same changes as everyone else. Everything here runs
// on the relay's one io_context thread.

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "market/messages.hpp"

namespace tarnwick::sim {

// Markets that may run at once; a subscription to one more symbol is refused, and so is
// one to a symbol longer than kMaxSymbol bytes.
inline constexpr std::size_t kMaxMarkets = 256;
inline constexpr std::size_t kMaxSymbol = 64;
// Messages a subscriber may have waiting; one that falls further behind is given the book
// as it stands instead, and what it had waiting is dropped.
inline constexpr std::size_t kMaxWaiting = 4096;

class MarketHub;
struct SharedMarket;

// A subscriber's end of a shared market; dropping it unsubscribes.
class MarketFeed {
  public:
    MarketFeed(boost::asio::any_io_executor executor, std::shared_ptr<SharedMarket> market,
               bool messages);
    ~MarketFeed();
    MarketFeed(const MarketFeed&) = delete;
    MarketFeed& operator=(const MarketFeed&) = delete;

    // The messages that came since the last call, in order, the opening first; waits while
    // there are none. Empty only after close().
    boost::asio::awaitable<std::vector<L2Message>> next();
    // Wakes a next() that waits, which then returns empty, as every later call does.
    void close();
    // The market's mid price now.
    [[nodiscard]] double mid() const;

  private:
    friend struct SharedMarket;
    void push(const std::vector<L2Message>& batch);

    std::shared_ptr<SharedMarket> market_;
    bool messages_;
    bool closed_ = false;
    std::deque<L2Message> waiting_;
    boost::asio::steady_timer wake_;
};

class MarketHub {
  public:
    explicit MarketHub(boost::asio::any_io_executor executor);

    // Subscribes to the symbol's market, starting it when none runs. With `messages` the
    // feed gets the market's opening and every step's messages; without, it only keeps the
    // market running and reads its mid price. None when kMaxMarkets other markets run or the
    // symbol is too long.
    std::shared_ptr<MarketFeed> subscribe(const std::string& symbol, bool messages = true);
    // Markets running now.
    [[nodiscard]] std::size_t markets();

  private:
    boost::asio::any_io_executor executor_;
    std::map<std::string, std::weak_ptr<SharedMarket>> markets_;
};

}  // namespace tarnwick::sim
