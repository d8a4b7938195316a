#pragma once

// A simulated market for one symbol: a random-walk book with several exchanges per price
// level, trades, RT volume, contract information and LULD bands, as relay frames.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "market/messages.hpp"

namespace tarnwick::sim {

class SimMarket {
  public:
    explicit SimMarket(std::string symbol, std::uint64_t seed = 1);

    // What a new subscriber gets first: contract information, the LULD band, a snapshot.
    std::vector<L2Message> opening();
    // One step of the simulation: a few depth changes and now and then a trade.
    std::vector<L2Message> step();
    // The simulated mid price now.
    [[nodiscard]] double mid() const { return mid_; }

  private:
    Depth row(int position, bool bid, std::int32_t operation);
    double level_price(int level, bool bid) const;

    std::string symbol_;
    std::mt19937_64 rng_;
    double mid_;
    double volume_ = 0;
    double notional_ = 0;
    std::uint64_t steps_ = 0;
};

// Rows per side: levels times exchanges per level.
inline constexpr int SIM_LEVELS = 10;
inline constexpr int SIM_EXCHANGES_PER_LEVEL = 3;

}  // namespace tarnwick::sim
