#pragma once

// The panels of the main screen and the overlays. Each only draws the plain values it is
// given into the buffer.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "market/book_metrics.hpp"
#include "market/items.hpp"
#include "market/order_book.hpp"
#include "term/buffer.hpp"
#include "term/geometry.hpp"
#include "tui/ui_mode.hpp"

namespace tarnwick {

inline constexpr std::size_t BAR_WIDTH = 10;

// What the order-book panel shows, read under the feed state's locks.
struct BookView {
    const OrderBook& book;
    std::size_t display_depth = 0;
    bool connected = false;
    std::span<const AggregatedLevel> bids;
    std::span<const AggregatedLevel> asks;
    MetricsSnapshot snapshot;
    double volume = 0.0;
    double vwap = 0.0;
    const std::optional<ContractSummary>& contract;
    double limit_up = 0.0;
    double limit_down = 0.0;
    bool luld_active = false;
    bool show_luld = false;
    std::string_view depth_status;
};

// Everything the main screen shows: the book panel's values, the tape, the chart.
struct MainView {
    BookView book;
    const std::deque<TradePrint>& trade_tape;
    bool show_chart = false;
    const std::deque<double>& price_history;
};

void draw_main(term::Buffer& buf, term::Rect area, const MainView& view);
void render_book(term::Buffer& buf, term::Rect area, const BookView& view);
void render_tape(term::Buffer& buf, term::Rect area, const std::deque<TradePrint>& tape);
void render_price_chart(term::Buffer& buf, term::Rect area, const std::deque<double>& history);
[[nodiscard]] std::vector<std::pair<double, double>> price_chart_points(
    const std::deque<double>& history);

// Overlays, centred on `screen`.
void render_help(term::Buffer& buf, term::Rect screen);
void render_symbol_prompt(term::Buffer& buf, term::Rect screen, std::string_view text);
void render_settings(term::Buffer& buf, term::Rect screen, const SettingsForm& form);
// The overlay of `mode`, if any.
void render_overlay(term::Buffer& buf, term::Rect screen, const UiMode& mode);

// A box of the given size, cut to the screen and centred on it.
[[nodiscard]] term::Rect popup_area(term::Rect screen, std::uint16_t width, std::uint16_t height);

}  // namespace tarnwick
