/*
 * Builds the order book panel as a list of styled Lines and renders them as one Paragraph inside a
 * titled Block. The header and optional status, contract, metrics, volume and limit lines come
 * first, then a column header, a rule, and the ladder: one row per depth index pairing the bid and
 * ask level at that index, each followed by per-source lines when a level has two or more sources.
 * Bars are scaled against the largest level size on either side. Building stops once the lines
 * fill the panel's inner height; the key help is appended after.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "config/args.hpp"
#include "term/widgets.hpp"
#include "tui/panels.hpp"
#include "tui/text_format.hpp"

namespace tarnwick {

using term::Color;
using term::Line;
using term::Span;
using term::Style;

namespace {

// The ladder's columns. A bid half is " size", " filler+bar", " price"; an ask half is
// "price ", "bar+filler ", "size", a cell short of the bid half as nothing follows it.
constexpr std::size_t SIZE_COLUMN = 8;
constexpr std::size_t PRICE_COLUMN = 8;
// With the static_assert this pins BAR_WIDTH at 10 cells, the same scale bar_length multiplies by.
constexpr std::size_t HALF_WIDTH = (1 + SIZE_COLUMN) + (1 + BAR_WIDTH) + (1 + PRICE_COLUMN);
static_assert(HALF_WIDTH == 29, "a ladder half is 29 cells");

// Contributor lines show a source as "[name]", the name padded to SOURCE_NAME_WIDTH. A bid
// source is " size [name]", its size under the level's, then blanks to the end of the
// half; an ask source "[name] size" is indented so that a size of full width would end at
// the far edge of a half.
constexpr std::size_t SOURCE_NAME_WIDTH = 4;
constexpr std::size_t SOURCE_TAG_WIDTH = 1 + SOURCE_NAME_WIDTH + 1;
constexpr std::size_t BID_SOURCE_SIZE_COLUMN = 1 + SIZE_COLUMN;
// 13 blanks: a 9-cell size, a blank and the 6-cell tag leave this much of the 29-cell half.
constexpr std::size_t BID_SOURCE_FILL =
    HALF_WIDTH - (BID_SOURCE_SIZE_COLUMN + 1 + SOURCE_TAG_WIDTH);
// 14 cells, so with an 8-cell size an ask source line is 14 + 6 + 1 + 8 = 29 cells wide.
constexpr std::size_t ASK_SOURCE_INDENT = HALF_WIDTH - (SOURCE_TAG_WIDTH + 1 + SIZE_COLUMN);

// Comparisons are strict: a value equal to hi is White unless it is below lo, and NaN is White;
// with hi equal to lo, only that exact value is White.
Color above_below(double v, double hi, double lo) {
    if (v > hi) return Color::Green;
    if (v < lo) return Color::Red;
    return Color::White;
}

// "+" before values that are at least 0; -0 is written as 0.
std::string signed_text(double v, int decimals) {
    // -0.0 passes v >= 0, and adding 0.0 gives +0.0, so no minus sign follows the plus.
    if (v >= 0) return fmt::format("+{:.{}f}", v + 0.0, decimals);
    return fmt::format("{:.{}f}", v, decimals);
}

Line header_line(const BookView& v) {
    const std::string& symbol = v.book.symbol;
    std::string text;
    // Three states: no connection, an empty book, or a summary with the spread when the book
    // yields one.
    if (!v.connected) {
        text = fmt::format(" {} L2 | DISCONNECTED", symbol);
    } else if (v.book.bids.empty() && v.book.asks.empty()) {
        text = fmt::format(" {} L2 | Waiting for data...", symbol);
    } else {
        const auto spread = v.book.spread();
        const std::string spread_text =
            spread ? fmt::format("Spread: ${}", price_text(*spread)) : std::string("Spread: --");
        text = fmt::format(" {} L2 | Depth: {} | {} | Updates: {}", symbol, v.display_depth,
                           spread_text, v.book.update_count);
    }
    return Line(Span(std::move(text), Style::fg_of(Color::White).bold()));
}

Line metrics_line(const MetricsSnapshot& m) {
    std::vector<Span> s;
    s.reserve(16);
    s.emplace_back(" Pressure: ", Color::Gray);
    s.emplace_back(fmt::format("{:.2f}", m.pressure), above_below(m.pressure, 1.0, 1.0));
    s.emplace_back("  Z: ", Color::Gray);
    // An invalid z-score shows as a placeholder rather than a number.
    if (m.z_valid)
        s.emplace_back(signed_text(m.z_score, 2), above_below(m.z_score, 0.5, -0.5));
    else
        s.emplace_back("--", Color::White);
    s.emplace_back("  Cum100/20/5: ", Color::Gray);
    s.emplace_back(signed_text(m.cum_100, 1), above_below(m.cum_100, 0.0, 0.0));
    s.emplace_back("/", Color::Gray);
    s.emplace_back(signed_text(m.cum_20, 1), above_below(m.cum_20, 0.0, 0.0));
    s.emplace_back("/", Color::Gray);
    s.emplace_back(signed_text(m.cum_5, 1), above_below(m.cum_5, 0.0, 0.0));
    s.emplace_back("  Ticks: ", Color::Gray);
    s.emplace_back(fmt::format("{}", m.up_ticks), Color::Green);
    s.emplace_back("/", Color::Gray);
    s.emplace_back(fmt::format("{}", m.down_ticks), Color::Red);
    return Line(std::move(s));
}

std::string volume_text(double volume) {
    // Thresholds use the raw value: 1,234,567 prints 1.2M and 12,345 prints 12K.
    if (volume >= 1'000'000.0) return fmt::format("{:.1f}M", volume / 1'000'000.0);
    if (volume >= 1'000.0) return fmt::format("{:.0f}K", volume / 1'000.0);
    return fmt::format("{:.0f}", volume);
}

// Cells of a level's bar: its share of the largest level, rounded up, 0 for a negative or
// undefined share.
std::size_t bar_length(std::int64_t total, std::int64_t largest) {
    // The share of the largest size, scaled to 10 and rounded up: 35 against 100 gives 3.5, so 4
    // cells; any positive share gets at least one.
    const double n = std::ceil(static_cast<double>(total) / static_cast<double>(largest) * 10.0);
    // Catches zero, negative and NaN in one test.
    if (!(n > 0.0)) return 0;
    // The 1e6 cap keeps the conversion to size_t in range even for an infinite ratio, before the
    // bar width limit applies.
    return std::min<std::size_t>(static_cast<std::size_t>(std::min(n, 1e6)), BAR_WIDTH);
}

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    // s may be a multi-byte character such as the bar block, so the reserve counts bytes.
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

void ladder_row(std::vector<Line>& lines, const AggregatedLevel* bid, const AggregatedLevel* ask,
                std::int64_t largest) {
    std::vector<Span> s;
    s.reserve(7);
    if (bid) {
        const std::size_t n = bar_length(bid->total_size, largest);
        s.emplace_back(concat({" ", pad_left(fmt::format("{}", bid->total_size), SIZE_COLUMN)}),
                       Color::Green);
        // Filler before the blocks right-aligns the bid bar so it grows toward the centre divider;
        // the ask bar puts blocks first and grows away from it.
        s.emplace_back(concat({" ", std::string(BAR_WIDTH - n, ' '), repeat("█", n)}),
                       Color::Green);
        s.emplace_back(concat({" ", pad_left(price_text(bid->price), PRICE_COLUMN)}), Color::White);
    } else {
        // A missing side is replaced by blanks of a full half so the divider stays in its column.
        s.emplace_back(std::string(HALF_WIDTH, ' '));
    }
    s.emplace_back(" │ ", Color::Gray);
    if (ask) {
        const std::size_t n = bar_length(ask->total_size, largest);
        s.emplace_back(pad_right(price_text(ask->price), PRICE_COLUMN) + " ", Color::White);
        s.emplace_back(repeat("█", n) + std::string(BAR_WIDTH - n, ' ') + " ", Color::Red);
        s.emplace_back(pad_right(fmt::format("{}", ask->total_size), SIZE_COLUMN), Color::Red);
    } else {
        s.emplace_back(std::string(HALF_WIDTH, ' '));
    }
    lines.emplace_back(std::move(s));
}

std::string_view source_name(const std::string& name) {
    // A source with an empty name is shown as L1.
    return name.empty() ? std::string_view("L1") : std::string_view(name);
}

void contributor_lines(std::vector<Line>& lines, const AggregatedLevel* bid,
                       const AggregatedLevel* ask, std::size_t visible) {
    // A level with fewer than two sources gets no contributor lines; the number of lines is the
    // larger side's count, cut off at visible.
    const std::size_t b = bid && bid->sources.size() >= 2 ? bid->sources.size() : 0;
    const std::size_t a = ask && ask->sources.size() >= 2 ? ask->sources.size() : 0;
    for (std::size_t k = 0; k < std::max(a, b) && lines.size() < visible; ++k) {
        std::string left;
        if (k < b) {
            const auto& [name, size] = bid->sources[k];
            left = pad_left(fmt::format("{}", size), BID_SOURCE_SIZE_COLUMN) + " [" +
                   pad_right(source_name(name), SOURCE_NAME_WIDTH) + "]" +
                   std::string(BID_SOURCE_FILL, ' ');
        } else {
            // Blanks keep the divider aligned once the bid side has run out of sources.
            left = std::string(HALF_WIDTH, ' ');
        }
        std::string right;
        if (k < a) {
            const auto& [name, size] = ask->sources[k];
            right = std::string(ASK_SOURCE_INDENT, ' ') + "[" +
                    pad_right(source_name(name), SOURCE_NAME_WIDTH) + "] " +
                    fmt::format("{}", size);
        }
        lines.emplace_back(std::vector<Span>{Span(std::move(left), Color::Gray),
                                             Span(" │ ", Color::Gray),
                                             Span(std::move(right), Color::Gray)});
    }
}

}  // namespace

void render_book(term::Buffer& buf, term::Rect area, const BookView& v) {
    std::vector<Line> lines;
    // Only a capacity hint: room for the fixed lines plus two per level; more lines just grow the
    // vector.
    lines.reserve(16 + 2 * (v.bids.size() + v.asks.size()));
    lines.push_back(header_line(v));
    if (!v.depth_status.empty())
        lines.emplace_back(Span(fmt::format(" ⚠ Depth: {}", v.depth_status), Color::Yellow));
    if (v.contract) {
        std::vector<Span> s{Span(concat({" ", v.contract->long_name}), Color::Yellow)};
        if (!v.contract->industry.empty() || !v.contract->category.empty())
            s.emplace_back(fmt::format(" | {} / {}", v.contract->industry, v.contract->category),
                           Color::Gray);
        lines.emplace_back(std::move(s));
    }
    if (!v.book.bids.empty() || !v.book.asks.empty()) lines.push_back(metrics_line(v.snapshot));
    if (v.volume > 0.0 || v.vwap > 0.0)
        lines.emplace_back(std::vector<Span>{
            Span(" Vol: ", Color::Gray), Span(volume_text(v.volume), Color::Cyan),
            Span("  VWAP: ", Color::Gray), Span(price_text(v.vwap), Color::Cyan)});
    if (v.show_luld) {
        if (v.limit_down > 0.0 && v.limit_up > 0.0 && v.luld_active)
            lines.emplace_back(std::vector<Span>{
                Span(" LULD: ", Color::Gray), Span("▲" + price_text(v.limit_up), Color::Magenta),
                Span(" / ", Color::Gray), Span("▼" + price_text(v.limit_down), Color::Magenta)});
        else
            lines.emplace_back(Span(" LULD: connecting...", Color::Gray));
    }
    lines.emplace_back();
    lines.emplace_back(std::vector<Span>{Span("     Size  Bar          Price", Color::Gray),
                                         Span(" │ ", Color::Gray),
                                         Span("Price          Bar  Size", Color::Gray)});
    // Under the two halves and the " │ " between them: a blank, then the rest of the bid
    // half with the joiner's first blank, the crossing under its bar, then its second blank
    // with a full half.
    lines.emplace_back(Span(
        concat({" ", repeat("─", HALF_WIDTH), "┼", repeat("─", 1 + HALF_WIDTH)}), Color::Gray));

    std::int64_t largest = std::numeric_limits<std::int64_t>::min();
    for (const auto& l : v.bids) largest = std::max(largest, l.total_size);
    for (const auto& l : v.asks) largest = std::max(largest, l.total_size);
    // With no levels largest stays at the int64 minimum; it and any size below 2 become 1, so
    // bar_length never divides by zero or a negative.
    if (largest < 2) largest = 1;
    const std::size_t rows = std::max(v.bids.size(), v.asks.size());
    // Lines below the panel are never seen; a wide book stops building there.
    const std::size_t visible = term::Block::inner(area.intersection(buf.area())).height;
    // The limit counts the header lines already built, since every line shares the same rows.
    for (std::size_t i = 0; i < rows && lines.size() < visible; ++i) {
        const AggregatedLevel* bid = i < v.bids.size() ? &v.bids[i] : nullptr;
        const AggregatedLevel* ask = i < v.asks.size() ? &v.asks[i] : nullptr;
        ladder_row(lines, bid, ask, largest);
        contributor_lines(lines, bid, ask, visible);
    }
    // The footer is appended after the limit, so it is seen only when the ladder leaves room below
    // it.
    lines.emplace_back();
    lines.emplace_back(Span(
        " +/- depth │ / symbol │ l luld │ c chart │ o settings │ ? help │ q quit", Color::Gray));

    const auto block =
        term::Block()
            .border_style(Style::fg_of(Color::Gray))
            .title_style(Style::fg_of(Color::White).bold())
            .title_top_left(Line(fmt::format(" {} L2 Book ", v.book.symbol)))
            .title_bottom_right(Line(Span(fmt::format(" v{} ", PROGRAM_VERSION), Color::DarkGray)));
    term::Paragraph(std::move(lines)).block(block).render(area, buf);
}

}  // namespace tarnwick
