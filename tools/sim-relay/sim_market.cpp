/*
 * Simulates one symbol's book as 30 rows per side, three per price level, each row quoted by one
 * of six exchanges at a price derived from the current mid. step moves the mid by a small random
 * walk: a move across a cent requotes every row, otherwise four random rows change; every fifth
 * step adds a trade with running volume and VWAP, and every 500th a LULD band. bids_ and asks_
 * hold the latest Depth for each position, which opening turns into the snapshot a new subscriber
 * gets.
 */
#include "sim-relay/sim_market.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "simkit/symbol_market.hpp"

namespace tarnwick::sim {

namespace {
const char* const kExchanges[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX", "MEMX"};
constexpr double kTick = 0.01;
}  // namespace

SimMarket::SimMarket(std::string symbol, std::uint64_t seed)
    : symbol_(std::move(symbol)), rng_(seed), mid_(simkit::opening_mid(seed)) {
    // Every row is quoted once with operation 0, so the book is full before the first opening().
    const int rows = SIM_LEVELS * SIM_EXCHANGES_PER_LEVEL;
    bids_.resize(rows);
    asks_.resize(rows);
    for (int side = 0; side < 2; ++side)
        for (int p = 0; p < rows; ++p) (void)requote(p, side == 0, 0);
}

double SimMarket::level_price(int level, bool bid) const {
    // The best price is the mid rounded to a cent; bids sit below it and asks start at it. With
    // mid 100.004 the best is 100.00, bid level 0 is 99.99 and ask levels 0 and 9 are 100.00 and
    // 100.09.
    const double best = std::round(mid_ / kTick) * kTick;
    return bid ? best - kTick * (level + 1) : best + kTick * level;
}

Depth SimMarket::requote(int position, bool bid, std::int32_t operation) {
    const int level = position / SIM_EXCHANGES_PER_LEVEL;
    // The exchange turns with the level: position 7 is level 2, slot 1, so kExchanges[(1 + 2) %
    // 6], EDGX.
    const int ex = static_cast<int>((position % SIM_EXCHANGES_PER_LEVEL + level) % 6);
    std::uniform_int_distribution<std::int64_t> size(1, 50);
    Depth d;
    d.symbol = symbol_;
    d.position = position;
    d.operation = operation;
    d.side = bid ? "bid" : "ask";
    d.price = level_price(level, bid);
    // Sizes are whole lots, from 100 to 5000 shares.
    d.size = size(rng_) * 100;
    d.exchange = kExchanges[ex];
    (bid ? bids_ : asks_)[static_cast<std::size_t>(position)] = d;
    return d;
}

std::vector<L2Message> SimMarket::opening() const {
    std::vector<L2Message> out;
    out.emplace_back(ContractInfo{symbol_, symbol_ + " Simulated Corp", "Technology", "Software"});
    // The opening's band is the mid plus and minus 10% with indicator "A".
    out.emplace_back(Luld{symbol_, mid_ * 1.1, mid_ * 0.9, std::string("A")});
    Snapshot snap{symbol_, {}, {}};
    for (const auto& d : bids_)
        snap.bids.push_back(SnapshotEntry{d.position, d.side, d.price, d.size, d.exchange});
    for (const auto& d : asks_)
        snap.asks.push_back(SnapshotEntry{d.position, d.side, d.price, d.size, d.exchange});
    out.emplace_back(std::move(snap));
    return out;
}

std::vector<L2Message> SimMarket::step() {
    std::vector<L2Message> out;
    ++steps_;
    std::normal_distribution<double> walk(0.0, 0.004);
    // The walk's standard deviation of 0.004 is under a cent, so the book shifts only when the
    // rounded cent count changes; the mid never falls below 0.5.
    const double before = std::round(mid_ / kTick);
    mid_ = std::max(0.5, mid_ + walk(rng_));
    const bool moved = std::round(mid_ / kTick) != before;
    std::uniform_int_distribution<int> pos(0, SIM_LEVELS * SIM_EXCHANGES_PER_LEVEL - 1);
    std::uniform_int_distribution<int> coin(0, 1);
    if (moved) {
        // The whole book shifts with the price.
        for (int side = 0; side < 2; ++side)
            for (int p = 0; p < SIM_LEVELS * SIM_EXCHANGES_PER_LEVEL; ++p)
                out.emplace_back(requote(p, side == 0, 1));
    } else {
        // Otherwise four rows, each on a random side, get fresh sizes at unchanged prices; the
        // same row may be drawn twice.
        for (int i = 0; i < 4; ++i) {
            const int p = pos(rng_);
            out.emplace_back(requote(p, coin(rng_) == 0, 1));
        }
    }
    if (steps_ % 5 == 0) {
        std::uniform_int_distribution<std::int64_t> size(1, 20);
        const bool buy = coin(rng_) == 0;
        Trade t;
        t.symbol = symbol_;
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        gmtime_r(&now, &tm);
        char buf[16];
        std::strftime(buf, sizeof(buf), "%H:%M:%S", &tm);
        t.time = buf;
        // A buy trades at the best ask, a sell at the best bid.
        t.price = level_price(0, !buy);
        t.size = size(rng_) * 100;
        // steps_ is a multiple of 5 here, so step 5 takes kExchanges[5], MEMX, and step 10 takes
        // kExchanges[4], IEX.
        t.exchange = kExchanges[steps_ % 6];
        // volume_ counts shares; it is at least 100 after the first trade, so the VWAP division
        // below never divides by zero.
        volume_ += static_cast<double>(t.size);
        notional_ += t.price * static_cast<double>(t.size);
        out.emplace_back(t);
        out.emplace_back(RtVolume{symbol_, volume_, notional_ / volume_});
    }
    // The periodic band carries no indicator.
    if (steps_ % 500 == 0) out.emplace_back(Luld{symbol_, mid_ * 1.1, mid_ * 0.9, std::nullopt});
    return out;
}

}  // namespace tarnwick::sim
