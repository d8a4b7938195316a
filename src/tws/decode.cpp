/*
 * Turns the fields of one received frame into an IncomingMessage. decode_message reads the message
 * id, then a Cursor walks the remaining fields in wire order. After the first failed read every
 * reader returns a fallback, and finish reports that one failure with the message id, field index
 * and field name. Ids with no case here, and tick-by-tick types other than 1 and 2, decode to
 * SkippedMessage. contract_data_req_id recovers the request id of a contract-data frame that
 * failed to decode, and decode_server_hello reads the handshake reply.
 */
#include <fmt/format.h>

#include "tws/fields.hpp"
#include "tws/messages.hpp"

namespace tarnwick::tws {

namespace {

// Reads fields in order; the first failure sticks and names the field.
class Cursor {
  public:
    // The span is held, not copied, so the fields must outlive the Cursor.
    explicit Cursor(std::span<const std::string_view> fields) : fields_(fields) {}

    [[nodiscard]] bool ok() const { return error_.empty(); }
    [[nodiscard]] const std::string& error() const { return error_; }
    // Fields not yet consumed; used to bound counts read from the wire.
    [[nodiscard]] std::size_t remaining() const {
        return index_ < fields_.size() ? fields_.size() - index_ : 0;
    }

    // After a failure nothing more is consumed and every read yields an empty view; a read past
    // the end records "missing".
    std::string_view raw(const char* name) {
        if (!ok()) return {};
        if (index_ >= fields_.size()) {
            fail_at(name, "missing");
            return {};
        }
        return fields_[index_++];
    }
    // A trailing field that older layouts leave out.
    std::string_view optional_raw() { return index_ < fields_.size() ? fields_[index_++] : ""; }
    void skip(const char* name) { (void)raw(name); }
    std::string text(const char* name) { return std::string(raw(name)); }
    // raw runs while the arguments are built, so read_or sees the field already consumed: an
    // unparsable value is quoted from fields_[index_ - 1], and a missing one finds the error
    // already set and just yields 0.
    std::int32_t int32(const char* name) { return read_or(name, read_int32(raw(name)), 0); }
    std::int64_t int64(const char* name) {
        return read_or(name, read_int(raw(name)), std::int64_t{0});
    }
    double number(const char* name) { return read_or(name, read_double(raw(name)), 0.0); }
    double size(const char* name) { return read_or(name, read_size(raw(name)), 0.0); }
    bool flag(const char* name) { return read_or(name, read_bool(raw(name)), false); }

  private:
    template <class T>
    T read_or(const char* name, std::optional<T> value, T fallback) {
        if (!ok()) return fallback;
        if (!value) {
            fail_at(name, fmt::format("unreadable '{}'", fields_[index_ - 1]));
            return fallback;
        }
        return *value;
    }
    // Only the first error is kept, so later reads cannot change which field is blamed.
    void fail_at(const char* name, std::string_view what) {
        if (ok()) error_ = fmt::format("field {} ({}): {}", index_, name, what);
    }

    std::span<const std::string_view> fields_;
    std::size_t index_ = 0;
    std::string error_;
};

// A message built from fallback values is thrown away when any read failed.
template <class T>
Result<IncomingMessage> finish(const Cursor& c, int msg_id, T&& message) {
    if (!c.ok()) return fail(fmt::format("message {}: {}", msg_id, c.error()));
    return IncomingMessage(std::forward<T>(message));
}

// A message that opens with a version field, which we skip; `read` reads the rest.
template <class Read>
Result<IncomingMessage> versioned(Cursor& c, int msg_id, Read read) {
    c.skip("version");
    return finish(c, msg_id, read(c));
}

Result<IncomingMessage> decode_contract_data(Cursor& c) {
    ContractDataMessage m;
    m.req_id = c.int32("reqId");
    auto& d = m.details;
    auto& k = d.contract;
    k.symbol = c.text("symbol");
    k.sec_type = c.text("secType");
    k.last_trade_date = c.text("lastTradeDateOrContractMonth");
    k.strike = c.number("strike");
    k.right = c.text("right");
    k.exchange = c.text("exchange");
    k.currency = c.text("currency");
    k.local_symbol = c.text("localSymbol");
    d.market_name = c.text("marketName");
    k.trading_class = c.text("tradingClass");
    k.con_id = c.int32("conId");
    d.min_tick = c.number("minTick");
    k.multiplier = c.text("multiplier");
    d.order_types = c.text("orderTypes");
    d.valid_exchanges = c.text("validExchanges");
    d.price_magnifier = c.int32("priceMagnifier");
    d.under_con_id = c.int32("underConId");
    d.long_name = c.text("longName");
    k.primary_exchange = c.text("primaryExchange");
    d.contract_month = c.text("contractMonth");
    d.industry = c.text("industry");
    d.category = c.text("category");
    d.subcategory = c.text("subcategory");
    d.time_zone_id = c.text("timeZoneId");
    d.trading_hours = c.text("tradingHours");
    d.liquid_hours = c.text("liquidHours");
    d.ev_rule = c.text("evRule");
    d.ev_multiplier = c.number("evMultiplier");
    // Example: with 10 fields left, a count of 5 fits while 6 fails, as does any negative count,
    // so a count read from the wire cannot drive the pair loop past the frame.
    std::int64_t count = c.int64("secIdListCount");
    // Each pair takes two fields: a count beyond what the frame holds is a lie.
    if (c.ok() && (count < 0 || static_cast<std::size_t>(count) > c.remaining() / 2))
        return fail(fmt::format("message 10: secIdListCount {} does not fit the frame", count));
    // The loop also stops at the first failed read.
    for (std::int64_t i = 0; i < count && c.ok(); ++i) {
        std::string tag = c.text("secIdTag");
        std::string value = c.text("secIdValue");
        d.sec_id_list.emplace_back(std::move(tag), std::move(value));
    }
    d.agg_group = c.int32("aggGroup");
    d.under_symbol = c.text("underSymbol");
    d.under_sec_type = c.text("underSecType");
    d.market_rule_ids = c.text("marketRuleIds");
    d.real_expiration_date = c.text("realExpirationDate");
    d.stock_type = c.text("stockType");
    d.min_size = c.size("minSize");
    d.size_increment = c.size("sizeIncrement");
    d.suggested_size_increment = c.size("suggestedSizeIncrement");
    return finish(c, msg_in::CONTRACT_DATA, std::move(m));
}

// Tick-by-tick carries no version field, so reqId is the first field read.
Result<IncomingMessage> decode_tick_by_tick(Cursor& c) {
    std::int32_t req_id = c.int32("reqId");
    std::int32_t tick_type = c.int32("tickType");
    if (!c.ok()) return finish(c, msg_in::TICK_BY_TICK, SkippedMessage{});
    // Types 1 and 2 share this layout; other types are skipped with their remaining fields unread.
    if (tick_type != 1 && tick_type != 2) {
        // Bid/ask and midpoint ticks have other layouts; we never ask for them.
        return IncomingMessage(SkippedMessage{msg_in::TICK_BY_TICK});
    }
    Trade t;
    // Type 1 maps to "Last" and type 2 to "AllLast".
    t.tick_type = tick_type == 1 ? "Last" : "AllLast";
    // The wire time is a count of whole seconds since the Unix epoch.
    t.time = std::chrono::sys_seconds(std::chrono::seconds(c.int64("time")));
    t.price = c.number("price");
    t.size = c.size("size");
    // Bit 0 sets past_limit and bit 1 unreported; a mask of 3 sets both, 2 only unreported.
    std::int32_t mask = c.int32("attribMask");
    t.past_limit = (mask & 1) != 0;
    t.unreported = (mask & 2) != 0;
    t.exchange = c.text("exchange");
    t.special_conditions = c.text("specialConditions");
    return finish(c, msg_in::TICK_BY_TICK, RoutedItem{req_id, std::move(t)});
}

}  // namespace

std::string ErrorItem::display_text() const {
    return fmt::format("TWS error {}: {}", code, message);
}

// Field 0 is the message id and stays outside the Cursor, so field indexes in errors count from
// the field after it.
Result<IncomingMessage> decode_message(std::span<const std::string_view> fields) {
    if (fields.empty()) return fail("empty message");
    auto id = read_int32(fields[0]);
    if (!id) return fail(fmt::format("unreadable message id '{}'", fields[0]));
    Cursor c(fields.subspan(1));
    // Braced lists read their fields in the order written: the members' order, which the
    // designators hold to the wire's.
    switch (*id) {
        case msg_in::ERR_MSG:
            // The advanced-order-reject field may be absent; it then reads as empty without
            // failing.
            return versioned(c, *id, [](Cursor& c) {
                return ErrorMessage{.req_id = c.int32("reqId"),
                                    .code = c.int32("errorCode"),
                                    .message = c.text("errorMsg"),
                                    .advanced_order_reject_json = std::string(c.optional_raw())};
            });
        case msg_in::TICK_PRICE:
            return versioned(c, *id, [](Cursor& c) {
                return RoutedItem{c.int32("reqId"), TickPrice{.tick_type = c.int32("tickType"),
                                                              .price = c.number("price"),
                                                              .size = c.size("size"),
                                                              .attr_mask = c.int32("attrMask")}};
            });
        case msg_in::TICK_SIZE:
            return versioned(c, *id, [](Cursor& c) {
                return RoutedItem{c.int32("reqId"), TickSize{.tick_type = c.int32("tickType"),
                                                             .size = c.size("size")}};
            });
        case msg_in::TICK_STRING:
            return versioned(c, *id, [](Cursor& c) {
                return RoutedItem{c.int32("reqId"), TickString{.tick_type = c.int32("tickType"),
                                                               .value = c.text("value")}};
            });
        case msg_in::TICK_GENERIC:
            return versioned(c, *id, [](Cursor& c) {
                return RoutedItem{c.int32("reqId"), TickGeneric{.tick_type = c.int32("tickType"),
                                                                .value = c.number("value")}};
            });
        case msg_in::MARKET_DEPTH:
            return versioned(c, *id, [](Cursor& c) {
                return RoutedItem{c.int32("reqId"), DepthRow{.position = c.int32("position"),
                                                             .operation = c.int32("operation"),
                                                             .side = c.int32("side"),
                                                             .price = c.number("price"),
                                                             .size = c.size("size")}};
            });
        case msg_in::MARKET_DEPTH_L2:
            return versioned(c, *id, [](Cursor& c) {
                return RoutedItem{
                    c.int32("reqId"),
                    DepthRowL2{.position = c.int32("position"),
                               .market_maker = c.text("marketMaker"),
                               .operation = c.int32("operation"),
                               .side = c.int32("side"),
                               .price = c.number("price"),
                               .size = c.size("size"),
                               .is_smart_depth = read_bool(c.optional_raw()).value_or(false)}};
            });
        case msg_in::TICK_BY_TICK:
            return decode_tick_by_tick(c);
        case msg_in::CONTRACT_DATA:
            return decode_contract_data(c);
        case msg_in::CONTRACT_DATA_END:
            return versioned(c, *id,
                             [](Cursor& c) { return ContractDataEndMessage{c.int32("reqId")}; });
        case msg_in::MANAGED_ACCTS:
            return versioned(c, *id, [](Cursor& c) { return ManagedAccounts{c.text("accounts")}; });
        case msg_in::NEXT_VALID_ID:
            return versioned(c, *id, [](Cursor& c) { return NextValidId{c.int64("orderId")}; });
        // Unknown ids are not errors; the reader just has nothing to route.
        default:
            return IncomingMessage(SkippedMessage{*id});
    }
}

// Needs at least the id and reqId fields, with reqId read right after the id as
// decode_contract_data does; any other message id gives nullopt.
std::optional<std::int32_t> contract_data_req_id(std::span<const std::string_view> fields) {
    if (fields.size() < 2 || read_int32(fields[0]) != msg_in::CONTRACT_DATA) return std::nullopt;
    return read_int32(fields[1]);
}

// A negative version means a redirect, with the target taken from field 1; otherwise field 1, when
// present, is the connection time, left empty when absent.
Result<ServerHello> decode_server_hello(std::span<const std::string_view> fields) {
    if (fields.empty()) return fail("Unreadable handshake reply from TWS: no server version");
    auto version = read_int32(fields[0]);
    if (!version)
        return fail(
            fmt::format("Unreadable handshake reply from TWS: server version '{}'", fields[0]));
    if (*version < 0) {
        std::string target = fields.size() > 1 ? std::string(fields[1]) : std::string();
        return fail(fmt::format("TWS redirected the connection to '{}'", target));
    }
    ServerHello hello;
    hello.server_version = *version;
    if (fields.size() > 1) hello.connection_time = std::string(fields[1]);
    return hello;
}

}  // namespace tarnwick::tws
