/*
 * Turns gateway values into the feed's own items: double sizes into saturated 64-bit counts, depth
 * rows into book updates, trades into prints with a UTC time of day, and an RT Volume text into
 * its VWAP.
 */
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "ibkr/ibkr.hpp"
#include "tws/fields.hpp"

namespace tarnwick {

std::int64_t ibkr_size_to_i64(double size) {
    if (std::isnan(size)) return 0;
    // 2^63 is exact in a double; every double below it truncates into range.
    constexpr double limit = 9223372036854775808.0;
    if (size >= limit) return std::numeric_limits<std::int64_t>::max();
    // -2^63 is exactly int64 min, so the boundary value saturates to what the cast would give
    // anyway; minus infinity lands here too.
    if (size <= -limit) return std::numeric_limits<std::int64_t>::min();
    // Example: 12.9 gives 12 and -3.7 gives -3.
    return static_cast<std::int64_t>(size);
}

namespace {

DepthUpdate make_update(std::string name, std::int32_t position, std::int32_t operation,
                        std::int32_t side, double price, double size) {
    DepthUpdate u;
    u.name = std::move(name);
    u.price = price;
    u.size = ibkr_size_to_i64(size);
    u.position = position;
    // Any side code other than 1, unknown ones included, counts as Ask.
    u.side = side == 1 ? BookSide::Bid : BookSide::Ask;
    // Operation 0 inserts and 2 deletes; 1 and every other code become an update.
    u.operation = operation == 0   ? DepthOperation::Insert
                  : operation == 2 ? DepthOperation::Delete
                                   : DepthOperation::Update;
    return u;
}

}  // namespace

DepthUpdate depth_row_to_update(const tws::DepthRowL2& row) {
    return make_update(row.market_maker, row.position, row.operation, row.side, row.price,
                       row.size);
}

DepthUpdate plain_depth_row_to_update(const tws::DepthRow& row) {
    // A plain row has no market maker, so its name stays empty.
    return make_update(std::string(), row.position, row.operation, row.side, row.price, row.size);
}

std::string format_trade_time(std::chrono::sys_seconds time) {
    // Remainder arithmetic, so no time the gateway sends can overflow.
    std::int64_t of_day = time.time_since_epoch().count() % 86400;
    // % keeps the dividend's sign: one second before the epoch gives -1, moved to 86399, that is
    // 23:59:59.
    if (of_day < 0) of_day += 86400;
    return fmt::format("{:02}:{:02}:{:02}", of_day / 3600, (of_day / 60) % 60, of_day % 60);
}

TradePrint trade_to_print(const tws::Trade& trade) {
    TradePrint p;
    p.time = format_trade_time(trade.time);
    p.exchange = trade.exchange;
    p.price = trade.price;
    p.size = ibkr_size_to_i64(trade.size);
    return p;
}

std::optional<double> parse_rt_volume_vwap(std::string_view text) {
    // Fields are counted with the empty ones: n semicolons make n + 1 fields.
    std::size_t start = 0;
    // Steps past four semicolons to reach the fifth field; a text with fewer has no VWAP.
    for (int field = 0; field < 4; ++field) {
        auto semi = text.find(';', start);
        if (semi == std::string_view::npos) return std::nullopt;
        start = semi + 1;
    }
    auto end = text.find(';', start);
    // Example: "1.5;100;1700;2000;1.49;true" starts after the fourth ';' and ends at the fifth,
    // giving "1.49"; with no fifth ';' the rest of the text is taken.
    std::string_view vwap = text.substr(start, end == std::string_view::npos ? end : end - start);
    return tws::parse_strict_double(vwap);
}

}  // namespace tarnwick
