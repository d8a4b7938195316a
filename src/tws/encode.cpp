/*
 * Builds outgoing requests as lists of text fields for the caller to frame. Each list starts with
 * its msg_out id, and most then carry a fixed second field before the request id. Requests that
 * name an instrument add twelve contract fields through append_contract, in the order the server
 * reads them. Only the client hello is produced here as finished bytes.
 */
#include <fmt/format.h>

#include "tws/frame.hpp"
#include "tws/messages.hpp"

namespace tarnwick::tws {

namespace {

// Plain decimal text of an integer, as every id and count field is sent: 42 gives "42" and -1
// gives "-1".
std::string num(std::int64_t v) {
    return fmt::format("{}", v);
}
std::string flag(bool v) {
    return v ? "1" : "0";
}
// An unset strike goes out as "0", which every gateway reads as none.
std::string strike_text(double v) {
    // Negative zero also compares equal and goes out as "0". Any other strike takes fmt's shortest
    // text that reads back exactly, so 150.5 gives "150.5".
    return v == 0.0 ? "0" : fmt::format("{}", v);
}

// conId, symbol, secType, lastTradeDate, strike, right, multiplier, exchange,
// primaryExch, currency, localSymbol, tradingClass
void append_contract(Fields& f, const Contract& c) {
    // Pushes exactly twelve fields, so a request's later fields keep their places. Adding or
    // reordering one here shifts every field after it in all four requests that call this.
    f.push_back(num(c.con_id));
    f.push_back(c.symbol);
    f.push_back(c.sec_type);
    f.push_back(c.last_trade_date);
    f.push_back(strike_text(c.strike));
    f.push_back(c.right);
    f.push_back(c.multiplier);
    f.push_back(c.exchange);
    f.push_back(c.primary_exchange);
    f.push_back(c.currency);
    f.push_back(c.local_symbol);
    f.push_back(c.trading_class);
}

}  // namespace

Contract stock_contract(std::string symbol) {
    Contract c;
    c.symbol = std::move(symbol);
    c.sec_type = "STK";
    c.exchange = "SMART";
    c.currency = "USD";
    return c;
}

std::string encode_client_hello() {
    // The leading "API" and its NUL go out bare, with no length prefix. The version range is
    // framed by hand rather than with append_frame, which would add a NUL after the text.
    std::string out = std::string("API") + '\0';
    Fields range{fmt::format("v{}..{}", MIN_CLIENT_VERSION, MAX_CLIENT_VERSION)};
    // The version range is one frame whose text carries no trailing NUL.
    std::string payload = range[0];
    std::size_t n = payload.size();
    // Big-endian 32-bit length: the range "v100..176" is 9 bytes, so the header is 00 00 00 09.
    out.push_back(static_cast<char>((n >> 24) & 0xFF));
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
    out += payload;
    return out;
}

Fields encode_start_api(std::int32_t client_id) {
    return {num(msg_out::START_API), "2", num(client_id), ""};
}

Fields encode_req_mkt_data(std::int32_t req_id, const Contract& contract,
                           std::string_view generic_ticks, bool snapshot,
                           bool regulatory_snapshot) {
    // With the twelve contract fields and the five pushed below, the request has 20 fields.
    Fields f{num(msg_out::REQ_MKT_DATA), "11", num(req_id)};
    append_contract(f, contract);
    f.push_back("0");  // no delta-neutral contract
    f.emplace_back(generic_ticks);
    f.push_back(flag(snapshot));
    f.push_back(flag(regulatory_snapshot));
    f.emplace_back();  // market data options
    return f;
}

Fields encode_cancel_mkt_data(std::int32_t req_id) {
    return {num(msg_out::CANCEL_MKT_DATA), "2", num(req_id)};
}

Fields encode_req_mkt_depth(std::int32_t req_id, const Contract& contract, std::int32_t num_rows,
                            bool smart_depth) {
    Fields f{num(msg_out::REQ_MKT_DEPTH), "5", num(req_id)};
    append_contract(f, contract);
    f.push_back(num(num_rows));
    f.push_back(flag(smart_depth));
    f.emplace_back();  // market depth options
    return f;
}

Fields encode_cancel_mkt_depth(std::int32_t req_id, bool smart_depth) {
    return {num(msg_out::CANCEL_MKT_DEPTH), "1", num(req_id), flag(smart_depth)};
}

Fields encode_req_tick_by_tick(std::int32_t req_id, const Contract& contract,
                               std::string_view tick_type, std::int32_t number_of_ticks,
                               bool ignore_size) {
    // Unlike the other requests here, no fixed field sits between the message id and the request
    // id.
    Fields f{num(msg_out::REQ_TICK_BY_TICK_DATA), num(req_id)};
    append_contract(f, contract);
    f.emplace_back(tick_type);
    f.push_back(num(number_of_ticks));
    f.push_back(flag(ignore_size));
    return f;
}

Fields encode_cancel_tick_by_tick(std::int32_t req_id) {
    return {num(msg_out::CANCEL_TICK_BY_TICK_DATA), num(req_id)};
}

Fields encode_req_contract_details(std::int32_t req_id, const Contract& contract) {
    Fields f{num(msg_out::REQ_CONTRACT_DATA), "8", num(req_id)};
    append_contract(f, contract);
    f.push_back("0");  // include expired
    f.emplace_back();  // secIdType
    f.emplace_back();  // secId
    f.emplace_back();  // issuerId
    return f;
}

}  // namespace tarnwick::tws
