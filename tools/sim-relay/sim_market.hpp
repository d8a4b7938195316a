#pragma once

// A simulated market for one symbol: a random-walk book with several exchanges per price
// level, trades, RT volume, contract information and LULD bands, as relay frames. The book
// is kept, so that a subscriber that joins late gets it as it stands.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "market/messages.hpp"

namespace tarnwick::sim {

class SimMarket {
  public:
    explicit SimMarket(std::string symbol, std::uint64_t seed = 1);

    // What a new subscriber gets first: contract information, the LULD band, a snapshot of
    // the book as it stands.
    [[nodiscard]] std::vector<L2Message> opening() const;
    // One step of the simulation: a few depth changes and now and then a trade.
    std::vector<L2Message> step();
    // The simulated mid price now.
    [[nodiscard]] double mid() const { return mid_; }

  private:
    // Quotes the row at `position` anew (the price of its level now, a fresh size) and
    // returns it as a depth change with `operation`.
    Depth requote(int position, bool bid, std::int32_t operation);
    double level_price(int level, bool bid) const;

    std::string symbol_;
    std::mt19937_64 rng_;
    double mid_;
    double volume_ = 0;
    double notional_ = 0;
    std::uint64_t steps_ = 0;
    std::vector<Depth> bids_, asks_;  // by position
};

// Rows per side: levels times exchanges per level.
inline constexpr int SIM_LEVELS = 10;
inline constexpr int SIM_EXCHANGES_PER_LEVEL = 3;

}  // namespace tarnwick::sim
