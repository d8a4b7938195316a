/*
 * Implements the TWS API client on top of `detail::Connection`. Each request method first rejects
 * text holding a NUL. It then creates a channel and registers its sender with the connection,
 * together with an encoder that receives the assigned request id. The receiver is wrapped in a
 * `Subscription` or `PendingContractDetails`, whose `release` cancels or removes the request by
 * id. `connect_explained` builds the connection on a fresh worker strand and runs the handshake
 * there. Only after a successful handshake does it spawn the read and write loops on that strand.
 */
#include "tws/client.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"
#include "tws/connection.hpp"

namespace tarnwick::tws {

namespace asio = boost::asio;

namespace {

// A NUL inside a field would break the framing of everything after it.
Result<void> check_sendable(const Contract& contract) {
    // These are the ten string fields of a `Contract` that get encoded; each is checked before any
    // request id is taken.
    for (const std::string* text :
         {&contract.symbol, &contract.sec_type, &contract.last_trade_date, &contract.right,
          &contract.multiplier, &contract.exchange, &contract.primary_exchange, &contract.currency,
          &contract.local_symbol, &contract.trading_class})
        if (text->find('\0') != std::string::npos)
            return fail("Contract field holds a NUL character");
    return {};
}

Result<void> check_sendable_text(const std::string& text) {
    if (text.find('\0') != std::string::npos) return fail("Request field holds a NUL character");
    return {};
}

}  // namespace

// ---- Subscription ----

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    // Self-move is skipped, since releasing first would otherwise cancel the very request being
    // kept. Releasing first cancels this object's current request before it takes over the other
    // one.
    if (this != &other) {
        release();
        // Moving the shared_ptr leaves `other.conn_` empty, so the other object's later release
        // cannot cancel the request now owned here.
        conn_ = std::move(other.conn_);
        req_id_ = other.req_id_;
        kind_ = other.kind_;
        rx_ = std::move(other.rx_);
    }
    return *this;
}

asio::awaitable<std::optional<SubscriptionItem>> Subscription::next() {
    // A default-constructed or released subscription ends at once.
    if (!rx_) co_return std::nullopt;
    // recv gives no item once the channel is closed and drained, which is how the end of the
    // stream shows.
    auto item = co_await rx_.recv();
    co_return item;
}

std::optional<SubscriptionItem> Subscription::try_next() {
    if (!rx_) return std::nullopt;
    return rx_.try_recv();
}

asio::awaitable<void> Subscription::wait_ready() {
    if (!rx_) co_return;
    co_await rx_.wait_ready();
}

bool Subscription::ended() const {
    // A released subscription counts as ended.
    return !rx_ || rx_.is_finished();
}

void Subscription::release() {
    // `conn_` is cleared below, so a second release (for example the destructor after an explicit
    // call) does nothing at the gateway.
    if (conn_) conn_->cancel_stream(req_id_);
    rx_.reset();
    conn_.reset();
}

// ---- PendingContractDetails ----

PendingContractDetails& PendingContractDetails::operator=(PendingContractDetails&& other) noexcept {
    if (this != &other) {
        release();
        conn_ = std::move(other.conn_);
        req_id_ = other.req_id_;
        rx_ = std::move(other.rx_);
    }
    return *this;
}

asio::awaitable<ContractDetailsResult> PendingContractDetails::get() {
    if (!rx_) co_return fail("Contract details request already released");
    auto result = co_await rx_.recv();
    // A closed channel with no result means the connection ended before the answer was delivered.
    if (!result) co_return fail("Connection to TWS lost");
    co_return std::move(*result);
}

std::optional<ContractDetailsResult> PendingContractDetails::try_get() {
    if (!rx_) return std::nullopt;
    auto result = rx_.try_recv();
    // Nothing queued on a finished channel means the answer will never come; this is reported as
    // an error rather than as "not yet".
    if (!result && rx_.is_finished()) return ContractDetailsResult(fail("Connection to TWS lost"));
    return result;
}

asio::awaitable<void> PendingContractDetails::wait_ready() {
    if (!rx_) co_return;
    co_await rx_.wait_ready();
}

void PendingContractDetails::release() {
    if (conn_) conn_->remove_details(req_id_);
    rx_.reset();
    conn_.reset();
}

// ---- Client ----

Client::~Client() {
    // Subscriptions and pending requests hold the same connection, so the connection object can
    // outlive this Client, but closing is requested now.
    if (conn_) conn_->request_close();
}

asio::awaitable<Result<ClientHandle>> Client::connect(std::string address, std::int32_t client_id) {
    ConnectResult client = co_await connect_explained(std::move(address), client_id);
    // Only the error is kept; the gateway's text of the failure is dropped.
    if (!client) co_return std::unexpected(std::move(client.error().error));
    co_return std::move(*client);
}

asio::awaitable<ConnectResult> Client::connect_explained(std::string address,
                                                         std::int32_t client_id,
                                                         LocalPortHook on_local_port) {
    // Each connect gets its own strand. The socket, handshake and both loops run only there.
    auto strand = make_worker_strand();
    auto conn = std::make_shared<detail::Connection>(strand, std::move(address));
    std::expected<void, ConnectFailure> done = co_await asio::co_spawn(
        strand, detail::run_handshake(conn, client_id, std::move(on_local_port)),
        asio::use_awaitable);
    // On a failed handshake, no read or write loop is started. The socket is closed on its own
    // strand, and the captured `conn` keeps it alive until then.
    if (!done) {
        // The socket belongs to the strand; close it there.
        asio::post(strand, [conn] {
            boost::system::error_code ignored;
            conn->socket.close(ignored);
        });
        co_return std::unexpected(done.error());
    }
    // The loops start only after the handshake has finished, so neither sees a half-set-up
    // connection.
    spawn_on(strand, detail::read_loop(conn));
    spawn_on(strand, detail::write_loop(conn));
    co_return ClientHandle(new Client(std::move(conn)));
}

Result<Subscription> Client::req_mkt_depth(const Contract& contract, std::int32_t num_rows,
                                           bool smart_depth) {
    if (auto ok = check_sendable(contract); !ok) return std::unexpected(ok.error());
    // The server version is compared only while connected. With no connection, the outcome is left
    // to `add_stream`.
    if (smart_depth && conn_->is_connected() &&
        conn_->server_version() < MIN_SERVER_VER_SMART_DEPTH)
        return fail(fmt::format("TWS API version {} does not support smart depth",
                                conn_->server_version()));
    auto [tx, rx] = make_channel<SubscriptionItem>(SUBSCRIPTION_QUEUE_CAPACITY);
    // The encoder captures the arguments by reference, so it must not be kept beyond this
    // `add_stream` call.
    auto id = conn_->add_stream(
        RequestKind::MarketDepth, smart_depth, std::move(tx), [&](std::int32_t req_id) {
            return encode_req_mkt_depth(req_id, contract, num_rows, smart_depth);
        });
    if (!id) return std::unexpected(id.error());
    return Subscription(conn_, *id, RequestKind::MarketDepth, std::move(rx));
}

Result<Subscription> Client::req_tick_by_tick(const Contract& contract, std::string tick_type,
                                              std::int32_t number_of_ticks, bool ignore_size) {
    if (auto ok = check_sendable(contract); !ok) return std::unexpected(ok.error());
    if (auto ok = check_sendable_text(tick_type); !ok) return std::unexpected(ok.error());
    auto [tx, rx] = make_channel<SubscriptionItem>(SUBSCRIPTION_QUEUE_CAPACITY);
    auto id =
        conn_->add_stream(RequestKind::TickByTick, false, std::move(tx), [&](std::int32_t req_id) {
            return encode_req_tick_by_tick(req_id, contract, tick_type, number_of_ticks,
                                           ignore_size);
        });
    if (!id) return std::unexpected(id.error());
    return Subscription(conn_, *id, RequestKind::TickByTick, std::move(rx));
}

Result<Subscription> Client::req_mkt_data(const Contract& contract, std::string generic_ticks,
                                          bool snapshot, bool regulatory_snapshot) {
    if (auto ok = check_sendable(contract); !ok) return std::unexpected(ok.error());
    if (auto ok = check_sendable_text(generic_ticks); !ok) return std::unexpected(ok.error());
    auto [tx, rx] = make_channel<SubscriptionItem>(SUBSCRIPTION_QUEUE_CAPACITY);
    auto id =
        conn_->add_stream(RequestKind::MarketData, false, std::move(tx), [&](std::int32_t req_id) {
            return encode_req_mkt_data(req_id, contract, generic_ticks, snapshot,
                                       regulatory_snapshot);
        });
    if (!id) return std::unexpected(id.error());
    return Subscription(conn_, *id, RequestKind::MarketData, std::move(rx));
}

Result<PendingContractDetails> Client::req_contract_details(const Contract& contract,
                                                            std::size_t max_records) {
    if (auto ok = check_sendable(contract); !ok) return std::unexpected(ok.error());
    // Capacity 1 is enough: a details request yields a single result, either the full list or an
    // error.
    auto [tx, rx] = make_channel<ContractDetailsResult>(1);
    auto id = conn_->add_details(max_records, std::move(tx), [&](std::int32_t req_id) {
        return encode_req_contract_details(req_id, contract);
    });
    if (!id) return std::unexpected(id.error());
    return PendingContractDetails(conn_, *id, std::move(rx));
}

asio::awaitable<ContractDetailsResult> Client::contract_details(Contract contract,
                                                                std::size_t max_records) {
    // The pending request lives only for this call; its destructor removes any leftover entry once
    // the answer has been taken.
    auto pending = req_contract_details(contract, max_records);
    if (!pending) co_return std::unexpected(pending.error());
    auto result = co_await pending->get();
    co_return result;
}

// These forward to the connection. `conn_` is set by the only constructor, which is reached only
// from `connect_explained` with a connection object.
int Client::server_version() const {
    return conn_->server_version();
}
std::string Client::connection_time() const {
    return conn_->connection_time();
}
std::string Client::managed_accounts() const {
    return conn_->managed_accounts();
}
std::int64_t Client::next_valid_id() const {
    return conn_->next_valid_id();
}
bool Client::is_connected() const {
    return conn_->is_connected();
}
std::size_t Client::held_contract_records() const {
    return conn_->held_details_records();
}

}  // namespace tarnwick::tws
