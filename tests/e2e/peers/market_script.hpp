#pragma once

// The fixed market that every end-to-end peer serves, so that the scripts can check
// exact screen texts: a small two-sided book with levels made of several exchanges,
// three trades, the day's volume and VWAP, the company and the LULD band. Prices depend
// on the symbol only, so a new symbol shows a book that shares no price with the old one.

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::e2e {

struct ScriptRow {
    bool bid = true;
    std::int32_t position = 0;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
};

struct ScriptTrade {
    std::string time;    // as the relay sends it
    std::int64_t epoch;  // as the gateway sends it; the same time of day in UTC
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
};

struct MarketScript {
    std::string symbol;
    double base = 0.0;
    std::vector<ScriptRow> rows;      // bids then asks, each in position order
    std::vector<ScriptTrade> trades;  // oldest first
    double total_volume = 1234567.0;
    double vwap = 0.0;
    double limit_up = 0.0;
    double limit_down = 0.0;
    std::string long_name;
    std::string industry = "Technology";
    std::string category = "Semiconductors";
    std::string depth_status = "Partial book: NYSE feed delayed";

    // The row that the peers send again and again, unchanged, so that the update count
    // grows while the book stays the same.
    [[nodiscard]] const ScriptRow& keepalive_row() const { return rows[4]; }
};

inline double base_price(const std::string& symbol) {
    if (symbol == "AAPL") return 10.0;
    if (symbol == "MSFT") return 20.0;
    if (symbol == "IBM") return 30.0;
    return 40.0;
}

inline MarketScript market_script(const std::string& symbol) {
    MarketScript m;
    m.symbol = symbol;
    const double b = base_price(symbol);
    m.base = b;
    m.rows = {
        {true, 0, b, 300, "NSDQ"},         {true, 1, b, 200, "ARCA"},
        {true, 2, b - 0.01, 100, "BATS"},  {true, 3, b - 0.02, 250, "IEX"},
        {true, 4, b - 0.03, 150, "EDGX"},  {false, 0, b + 0.05, 400, "EDGX"},
        {false, 1, b + 0.06, 100, "NSDQ"}, {false, 2, b + 0.06, 150, "ARCA"},
        {false, 3, b + 0.06, 50, "MEMX"},  {false, 4, b + 0.07, 200, "BATS"},
        {false, 5, b + 0.08, 120, "IEX"},
    };
    // 2026-12-15 14:30:01 UTC and the two seconds after it.
    const std::int64_t t0 = 1797345001;
    m.trades = {
        {"14:30:01", t0, b + 0.05, 100, "NSDQ"},
        {"14:30:02", t0 + 1, b, 250, "ARCA"},
        {"14:30:03", t0 + 2, b + 0.06, 75, "BATS"},
    };
    m.vwap = b + 0.0234;
    m.limit_up = b * 1.1;
    m.limit_down = b * 0.9;
    m.long_name = symbol + " E2E Holdings";
    return m;
}

}  // namespace tarnwick::e2e
