#pragma once

// A small simulated market for the fake gateway: per symbol a ten-level book quoted by
// several exchanges, some prices by two or three at once (a depth row each, as smart depth
// gives them), random trades, the day's volume and a running VWAP.

#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "simkit/fake_gateway.hpp"

namespace tarnwick::sim {

class SimulatedMarket {
  public:
    explicit SimulatedMarket(std::uint32_t seed) : rng_(seed) {}

    // Called for every request the gateway records.
    void on_request(simkit::FakeGateway& gw, const simkit::RecordedRequest& r);
    // One step of the market: moves the books and sends to every live subscription.
    void step(simkit::FakeGateway& gw);

  private:
    struct Quote {
        int size = 0;
        std::string exchange;
    };
    // One price of the book: its quotes, one depth row each, best placed first.
    struct Level {
        double price = 0.0;
        std::vector<Quote> quotes;
    };
    struct Book {
        double mid = 100.0;
        std::vector<Level> bids, asks;  // ten each, best first
        double volume = 0.0;            // in round lots of 100, as the Volume tick counts
        double notional = 0.0;
        double shares = 0.0;
    };
    struct Sub {
        int session = 0;
        int req_id = 0;
        int msg_id = 0;
        std::string symbol;
        int rows = 10;
        bool snapshot_sent = false;
    };

    Book& book_for(const std::string& symbol);
    // The level's quotes anew: their count (two or three at the best price, one to two
    // further out), exchanges and sizes.
    void requote(Level& level, int index, int first_exchange);
    void send_depth(simkit::FakeGateway& gw, Sub& sub, Book& book);

    std::mutex mutex_;
    std::mt19937 rng_;
    std::map<std::string, Book> books_;
    std::vector<Sub> subs_;
};

}  // namespace tarnwick::sim
