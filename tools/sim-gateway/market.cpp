#include "market.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "simkit/symbol_market.hpp"

namespace tarnwick::sim {


namespace {

const char* const EXCHANGES[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX", "NYSE", "MEMX", "BYX"};

std::string price_text(double p) {
    return fmt::format("{:.2f}", p);
}

// Where sim-relay's market for the symbol starts, so that the LULD band from its LULD feed
// brackets this book.
double starting_price(const std::string& symbol) {
    return simkit::opening_mid(simkit::symbol_seed(symbol));
}

}  // namespace

void SimulatedMarket::requote(Level& level, int index, int first_exchange) {
    std::uniform_int_distribution<int> size(1, 40);
    std::uniform_int_distribution<int> extra(0, 2);
    // The best price draws a crowd; further out a third of the prices have a second quote.
    const int count = index == 0 ? 2 + extra(rng_) % 2 : 1 + (extra(rng_) == 0 ? 1 : 0);
    level.quotes.clear();
    // Consecutive exchanges: never the same one twice at one price.
    for (int k = 0; k < count; ++k)
        level.quotes.push_back({size(rng_) * 100, EXCHANGES[(first_exchange + k) % 8]});
}

SimulatedMarket::Book& SimulatedMarket::book_for(const std::string& symbol) {
    auto [it, added] = books_.try_emplace(symbol);
    Book& b = it->second;
    if (added) {
        b.mid = starting_price(symbol);
        b.bids.resize(10);
        b.asks.resize(10);
        for (int i = 0; i < 10; ++i) {
            b.bids[i].price = b.mid - 0.01 * (i + 1);
            requote(b.bids[i], i, i);
            b.asks[i].price = b.mid + 0.01 * (i + 1);
            requote(b.asks[i], i, i + 3);
        }
    }
    return b;
}

void SimulatedMarket::on_request(simkit::FakeGateway& gw, const simkit::RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    int id = r.msg_id();
    if (id == 10 || id == 97 || id == 1) {
        // The symbol follows conId: field 4 with a version field, 3 without.
        std::string symbol = id == 97 ? r.field(3) : r.field(4);
        Sub sub{r.session, r.req_id(), id, symbol};
        if (id == 10) sub.rows = std::clamp(std::atoi(r.field(15).c_str()), 1, 10);
        Book& book = book_for(symbol);
        subs_.push_back(sub);
        // A new depth subscription gets its book now rather than at the next step, a
        // quarter of a second away, as a gateway answers with the book it holds.
        if (id == 10) send_depth(gw, subs_.back(), book);
    } else if (id == 11 || id == 98 || id == 2) {
        int cancelled = id == 11 ? 10 : id == 98 ? 97 : 1;
        std::erase_if(subs_, [&](const Sub& s) {
            return s.session == r.session && s.req_id == r.req_id() && s.msg_id == cancelled;
        });
    } else if (id == 9) {
        std::string symbol = r.field(4);
        gw.send(
            simkit::contract_data_frame(r.req_id(), {symbol, fmt::format("{} SIMULATED CORP", symbol),
                                                 "Technology", "Simulated Equipment"}),
            r.session);
        gw.send(simkit::contract_data_end_frame(r.req_id()), r.session);
    }
}

void SimulatedMarket::send_depth(simkit::FakeGateway& gw, Sub& sub, Book& book) {
    const int op = sub.snapshot_sent ? 1 : 0;
    // The first `rows` quotes of a side, a row each; every level has at least one, so ten
    // levels always fill the rows.
    for (int side = 0; side < 2; ++side) {
        const auto& levels = side == 1 ? book.bids : book.asks;
        int position = 0;
        for (const Level& level : levels) {
            for (const Quote& quote : level.quotes) {
                if (position == sub.rows) break;
                gw.send(simkit::depth_l2_frame(sub.req_id, position++, quote.exchange, op, side,
                                           price_text(level.price), fmt::format("{}", quote.size)),
                        sub.session);
            }
        }
    }
    sub.snapshot_sent = true;
}

void SimulatedMarket::step(simkit::FakeGateway& gw) {
    std::lock_guard lock(mutex_);
    std::normal_distribution<double> drift(0.0, 0.02);
    std::uniform_int_distribution<int> level(0, 9);
    std::uniform_int_distribution<int> exchange(0, 7);
    std::uniform_int_distribution<int> trade_size(1, 500);
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();

    struct Trade {
        double price;
        int size;
        std::string exchange;
    };
    std::map<std::string, Trade> trades;
    for (auto& [symbol, b] : books_) {
        b.mid = std::max(1.0, b.mid + drift(rng_));
        for (int i = 0; i < 10; ++i) {
            b.bids[i].price = b.mid - 0.01 * (i + 1);
            b.asks[i].price = b.mid + 0.01 * (i + 1);
        }
        int i = level(rng_);
        requote(b.bids[i], i, exchange(rng_));
        int j = level(rng_);
        requote(b.asks[j], j, exchange(rng_));
        Trade t{exchange(rng_) % 2 ? b.asks[0].price : b.bids[0].price, trade_size(rng_),
                EXCHANGES[exchange(rng_)]};
        b.shares += t.size;
        b.notional += t.price * t.size;
        b.volume = b.shares / 100.0;
        trades[symbol] = t;
    }
    for (auto& sub : subs_) {
        Book& b = books_[sub.symbol];
        const Trade& t = trades[sub.symbol];
        if (sub.msg_id == 10) {
            send_depth(gw, sub, b);
        } else if (sub.msg_id == 97) {
            gw.send(simkit::tick_by_tick_frame(sub.req_id, now, price_text(t.price),
                                           fmt::format("{}", t.size), t.exchange),
                    sub.session);
        } else if (sub.msg_id == 1) {
            double vwap = b.shares > 0 ? b.notional / b.shares : 0.0;
            gw.send(simkit::tick_size_frame(sub.req_id, 8, fmt::format("{:.2f}", b.volume)),
                    sub.session);
            gw.send(simkit::tick_string_frame(
                        sub.req_id, 48,
                        fmt::format("{};{};{};{:.0f};{:.4f};true", price_text(t.price), t.size,
                                    now * 1000, b.shares, vwap)),
                    sub.session);
        }
    }
}

}  // namespace tarnwick::sim
