#pragma once

// The messages of the TWS API that our client reads and writes, at server version 176.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace tarnwick::tws {

// The version range we offer; the layouts below hold at exactly this maximum.
inline constexpr int MIN_CLIENT_VERSION = 100;
inline constexpr int MAX_CLIENT_VERSION = 176;
inline constexpr int REQUIRED_SERVER_VERSION = 176;
// Smart depth needs at least this server version.
inline constexpr int MIN_SERVER_VER_SMART_DEPTH = 146;

namespace msg_in {
inline constexpr int TICK_PRICE = 1;
inline constexpr int TICK_SIZE = 2;
inline constexpr int ERR_MSG = 4;
inline constexpr int NEXT_VALID_ID = 9;
inline constexpr int CONTRACT_DATA = 10;
inline constexpr int MARKET_DEPTH = 12;
inline constexpr int MARKET_DEPTH_L2 = 13;
inline constexpr int MANAGED_ACCTS = 15;
inline constexpr int TICK_GENERIC = 45;
inline constexpr int TICK_STRING = 46;
inline constexpr int CONTRACT_DATA_END = 52;
inline constexpr int MARKET_DATA_TYPE = 58;
inline constexpr int TICK_REQ_PARAMS = 81;
inline constexpr int TICK_BY_TICK = 99;
}  // namespace msg_in

namespace msg_out {
inline constexpr int REQ_MKT_DATA = 1;
inline constexpr int CANCEL_MKT_DATA = 2;
inline constexpr int REQ_CONTRACT_DATA = 9;
inline constexpr int REQ_MKT_DEPTH = 10;
inline constexpr int CANCEL_MKT_DEPTH = 11;
inline constexpr int START_API = 71;
inline constexpr int REQ_TICK_BY_TICK_DATA = 97;
inline constexpr int CANCEL_TICK_BY_TICK_DATA = 98;
}  // namespace msg_out

// The gateway's warning range: informational messages, not failures.
[[nodiscard]] constexpr bool is_notice_code(int code) {
    return code >= 2100 && code <= 2199;
}

struct Contract {
    std::int32_t con_id = 0;
    std::string symbol;
    std::string sec_type;
    std::string last_trade_date;
    double strike = 0.0;
    std::string right;
    std::string multiplier;
    std::string exchange;
    std::string primary_exchange;
    std::string currency;
    std::string local_symbol;
    std::string trading_class;
};

// A stock on SMART routing, quoted in US dollars; nothing else set.
[[nodiscard]] Contract stock_contract(std::string symbol);

// ---- items of a subscription ----

struct DepthRow {
    std::int32_t position = 0;
    std::int32_t operation = 0;  // 0 insert, 1 update, 2 delete
    std::int32_t side = 0;       // 0 ask, 1 bid
    double price = 0.0;
    double size = 0.0;
};

// A Level II row that names its market maker (with smart depth: the exchange).
struct DepthRowL2 {
    std::int32_t position = 0;
    std::string market_maker;
    std::int32_t operation = 0;
    std::int32_t side = 0;
    double price = 0.0;
    double size = 0.0;
    bool is_smart_depth = false;
};

struct Notice {
    std::int32_t code = 0;
    std::string message;
};

struct ErrorItem {
    std::int32_t code = 0;
    std::string message;
    [[nodiscard]] std::string display_text() const;
};

// One tick-by-tick trade ("Last" or "AllLast").
struct Trade {
    std::string tick_type;
    std::chrono::sys_seconds time{};
    double price = 0.0;
    double size = 0.0;
    std::string exchange;
    std::string special_conditions;
    bool past_limit = false;
    bool unreported = false;
};

struct TickPrice {
    std::int32_t tick_type = 0;
    double price = 0.0;
    double size = 0.0;
    std::int32_t attr_mask = 0;
};
struct TickSize {
    std::int32_t tick_type = 0;
    double size = 0.0;
};
struct TickString {
    std::int32_t tick_type = 0;
    std::string value;
};
struct TickGeneric {
    std::int32_t tick_type = 0;
    double value = 0.0;
};

using SubscriptionItem = std::variant<DepthRow, DepthRowL2, Notice, ErrorItem, Trade, TickPrice,
                                      TickSize, TickString, TickGeneric>;

struct ContractDetails {
    Contract contract;
    std::string market_name;
    double min_tick = 0.0;
    std::string order_types;
    std::string valid_exchanges;
    std::int32_t price_magnifier = 0;
    std::int32_t under_con_id = 0;
    std::string long_name;
    std::string contract_month;
    std::string industry;
    std::string category;
    std::string subcategory;
    std::string time_zone_id;
    std::string trading_hours;
    std::string liquid_hours;
    std::string ev_rule;
    double ev_multiplier = 0.0;
    std::vector<std::pair<std::string, std::string>> sec_id_list;
    std::int32_t agg_group = 0;
    std::string under_symbol;
    std::string under_sec_type;
    std::string market_rule_ids;
    std::string real_expiration_date;
    std::string stock_type;
    double min_size = 0.0;
    double size_increment = 0.0;
    double suggested_size_increment = 0.0;
};

// ---- decoded incoming messages ----

// An item for the request `req_id`.
struct RoutedItem {
    std::int32_t req_id = 0;
    SubscriptionItem item;
};
struct ErrorMessage {
    std::int32_t req_id = -1;  // -1 for connection-level messages
    std::int32_t code = 0;
    std::string message;
    std::string advanced_order_reject_json;
};
struct ContractDataMessage {
    std::int32_t req_id = 0;
    ContractDetails details;
};
struct ContractDataEndMessage {
    std::int32_t req_id = 0;
};
struct ManagedAccounts {
    std::string accounts;
};
struct NextValidId {
    std::int64_t order_id = 0;
};
// A message we do not read (an unknown id, or a known one we have no use for).
struct SkippedMessage {
    std::int32_t msg_id = 0;
};

using IncomingMessage =
    std::variant<RoutedItem, ErrorMessage, ContractDataMessage, ContractDataEndMessage,
                 ManagedAccounts, NextValidId, SkippedMessage>;

// Decodes one frame's fields. Fails, with the reason, on a message it cannot read; such
// a message is dropped by the caller. Pure.
[[nodiscard]] Result<IncomingMessage> decode_message(std::span<const std::string_view> fields);

// The request id of a contract-data frame, when it can be read: lets a caller fail the
// request whose answer was unreadable.
[[nodiscard]] std::optional<std::int32_t> contract_data_req_id(
    std::span<const std::string_view> fields);

// ---- handshake ----

struct ServerHello {
    int server_version = 0;
    std::string connection_time;
};
// Reads the server's first frame. A negative version is a redirect and an error.
[[nodiscard]] Result<ServerHello> decode_server_hello(std::span<const std::string_view> fields);

// The bytes a client opens with: "API\0" and the version-range frame.
[[nodiscard]] std::string encode_client_hello();

// ---- requests (fields, before framing) ----

using Fields = std::vector<std::string>;

[[nodiscard]] Fields encode_start_api(std::int32_t client_id);
[[nodiscard]] Fields encode_req_mkt_data(std::int32_t req_id, const Contract& contract,
                                         std::string_view generic_ticks, bool snapshot,
                                         bool regulatory_snapshot);
[[nodiscard]] Fields encode_cancel_mkt_data(std::int32_t req_id);
[[nodiscard]] Fields encode_req_mkt_depth(std::int32_t req_id, const Contract& contract,
                                          std::int32_t num_rows, bool smart_depth);
[[nodiscard]] Fields encode_cancel_mkt_depth(std::int32_t req_id, bool smart_depth);
[[nodiscard]] Fields encode_req_tick_by_tick(std::int32_t req_id, const Contract& contract,
                                             std::string_view tick_type,
                                             std::int32_t number_of_ticks, bool ignore_size);
[[nodiscard]] Fields encode_cancel_tick_by_tick(std::int32_t req_id);
[[nodiscard]] Fields encode_req_contract_details(std::int32_t req_id, const Contract& contract);

}  // namespace tarnwick::tws
