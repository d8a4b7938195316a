// Depth updates with any prices (NaN, infinities, extremes), sizes and positions: the book,
// its levels and the metrics must stay total and consistent, and the levels the book keeps
// must equal the levels built afresh from its rows.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "market/book_metrics.hpp"
#include "market/order_book.hpp"

namespace {

// Reads sizeof(T) raw bytes into out with memcpy, since the input has no alignment, and advances
// the cursor; with too few bytes left it returns false and consumes nothing.
template <class T>
bool take(const std::uint8_t*& data, std::size_t& size, T& out) {
    if (size < sizeof(T)) return false;
    std::memcpy(&out, data, sizeof(T));
    data += sizeof(T);
    size -= sizeof(T);
    return true;
}

// Each level must sum its sources to its total, have at least one source, list sources by size
// from largest down, and follow the side's price order; no more than depth levels may come back.
void check_levels(const std::vector<tarnwick::AggregatedLevel>& levels, std::size_t depth,
                  bool highest_first) {
    if (levels.size() > depth) std::abort();
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const auto& level = levels[i];
        std::uint64_t total = 0;
        // Summing as unsigned wraps modulo 2^64 instead of overflowing a signed value, so extreme
        // sizes still compare against total_size after the cast back.
        for (const auto& [name, size] : level.sources) total += static_cast<std::uint64_t>(size);
        if (static_cast<std::int64_t>(total) != level.total_size || level.sources.empty())
            std::abort();
        for (std::size_t k = 1; k < level.sources.size(); ++k) {
            if (level.sources[k - 1].second < level.sources[k].second) std::abort();
        }
        if (i == 0) continue;
        const double a = levels[i - 1].price;
        const double b = level.price;
        if (std::isnan(a)) std::abort();  // NaN only ever comes last
        // A NaN at b skips the order test, which lets one or more NaN levels close the list.
        if (!std::isnan(b) && (highest_first ? a < b : a > b)) std::abort();
    }
}

// Compares by bits, so two NaNs with equal bits match while +0.0 and -0.0 do not; == would do the
// opposite in both cases.
bool same_price(std::optional<double> a, std::optional<double> b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || std::bit_cast<std::uint64_t>(*a) == std::bit_cast<std::uint64_t>(*b);
}

void check_same(const std::vector<tarnwick::AggregatedLevel>& kept,
                const std::vector<tarnwick::AggregatedLevel>& fresh) {
    if (kept.size() != fresh.size()) std::abort();
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (!same_price(kept[i].price, fresh[i].price) ||
            kept[i].total_size != fresh[i].total_size || kept[i].sources != fresh[i].sources) {
            std::abort();
        }
    }
}

// The lowest non-NaN price, or NaN when every row's price is NaN, or none for empty rows. For
// example, prices {NaN, 3.5, 2.0} give 2.0.
std::optional<double> fresh_min_price(const tarnwick::BookRows& rows) {
    if (rows.empty()) return std::nullopt;
    std::optional<double> best;
    for (const auto& [position, row] : rows) {
        if (!std::isnan(row.price) && (!best || row.price < *best)) best = row.price;
    }
    return best ? best : std::optional<double>(std::nan(""));
}

}  // namespace

// Each update takes 18 bytes (op, position, an 8-byte price, an 8-byte size), and a shorter tail
// ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarnwick::OrderBook book("FUZZ");
    tarnwick::BookMetrics metrics;
    std::uint8_t op = 0;
    while (take(data, size, op)) {
        std::int8_t position = 0;  // a small range, so updates hit occupied rows
        double price = 0;
        std::int64_t size_value = 0;
        if (!take(data, size, position) || !take(data, size, price) ||
            !take(data, size, size_value)) {
            break;
        }
        // The op byte picks everything. For example, 0x4B gives bit 0 = 1 (Ask), 37 % 3 = 1
        // (operation), depth 9 % 12 = 9, and a source name of one 'x'.
        const auto side = (op & 1) ? tarnwick::BookSide::Ask : tarnwick::BookSide::Bid;
        const auto operation = static_cast<tarnwick::DepthOperation>((op >> 1) % 3);
        book.apply_update(tarnwick::DepthUpdate{std::string(op >> 6, 'x'), price, size_value,
                                                position, side, operation});
        // A depth of 0 is allowed, and check_levels then expects no levels.
        const std::size_t depth = (op >> 3) % 12;
        const auto bids =
            tarnwick::aggregate_levels(book.bids, depth, tarnwick::LevelOrder::HighestFirst);
        const auto asks =
            tarnwick::aggregate_levels(book.asks, depth, tarnwick::LevelOrder::LowestFirst);
        check_levels(bids, depth, true);
        check_levels(asks, depth, false);
        using tarnwick::BookSide;
        using tarnwick::LevelOrder;
        check_same(book.levels(BookSide::Bid, depth, LevelOrder::HighestFirst), bids);
        check_same(book.levels(BookSide::Ask, depth, LevelOrder::LowestFirst), asks);
        // Both orders are checked on each side, so the kept levels match a fresh aggregation
        // whichever direction is asked for.
        check_same(book.levels(BookSide::Bid, depth, LevelOrder::LowestFirst),
                   tarnwick::aggregate_levels(book.bids, depth, LevelOrder::LowestFirst));
        check_same(book.levels(BookSide::Ask, depth, LevelOrder::HighestFirst),
                   tarnwick::aggregate_levels(book.asks, depth, LevelOrder::HighestFirst));
        const auto best_bid = tarnwick::max_row_price(book.bids);
        if (!same_price(book.max_row_price(BookSide::Bid), best_bid)) std::abort();
        if (!same_price(book.max_row_price(BookSide::Ask), tarnwick::max_row_price(book.asks)))
            std::abort();
        const auto lowest_ask = fresh_min_price(book.asks);
        std::optional<double> spread;
        // The spread exists only when both sides give a price, and a NaN lowest ask carries into
        // it.
        if (lowest_ask && best_bid) spread = *lowest_ask - *best_bid;
        if (!same_price(book.spread(), spread)) std::abort();
        const auto snapshot = metrics.update(bids, asks, best_bid);
        if (snapshot.up_ticks + snapshot.down_ticks > 20) std::abort();
    }
    return 0;
}
