#pragma once

// Our client of the TWS API socket protocol. One connection per `Client`; several tasks
// may make requests on it at once. Each streaming request yields a `Subscription`, an
// awaitable stream of items that ends when the connection is lost; releasing a
// subscription whose stream has not ended cancels the request at the gateway. The
// connection closes when the last reference to its `Client` goes.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "tws/messages.hpp"

namespace tarnwick::tws {

namespace detail {
class Connection;
}

// Items a subscription may queue before the reader waits for its consumer.
inline constexpr std::size_t SUBSCRIPTION_QUEUE_CAPACITY = 4096;

enum class RequestKind { MarketDepth, TickByTick, MarketData, ContractDetails };

class Subscription {
  public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { release(); }

    // The next item; none once the stream has ended.
    boost::asio::awaitable<std::optional<SubscriptionItem>> next();
    // The next item if one is queued now.
    std::optional<SubscriptionItem> try_next();
    // Waits until an item is queued or the stream has ended, taking nothing.
    boost::asio::awaitable<void> wait_ready();
    // True once every item has been taken and the stream has ended.
    [[nodiscard]] bool ended() const;

    // Lets go of the subscription: a request still live at the gateway is cancelled.
    void release();

    [[nodiscard]] std::int32_t req_id() const { return req_id_; }

  private:
    friend class Client;
    Subscription(std::shared_ptr<detail::Connection> conn, std::int32_t req_id, RequestKind kind,
                 Receiver<SubscriptionItem> rx)
        : conn_(std::move(conn)), req_id_(req_id), kind_(kind), rx_(std::move(rx)) {}

    std::shared_ptr<detail::Connection> conn_;
    std::int32_t req_id_ = 0;
    RequestKind kind_ = RequestKind::MarketData;
    Receiver<SubscriptionItem> rx_;
};

using ContractDetailsResult = Result<std::vector<ContractDetails>>;

// An outstanding contract-details request; its answer comes once the gateway has
// marked its end.
class PendingContractDetails {
  public:
    PendingContractDetails() = default;
    PendingContractDetails(PendingContractDetails&&) noexcept = default;
    PendingContractDetails& operator=(PendingContractDetails&& other) noexcept;
    ~PendingContractDetails() { release(); }

    boost::asio::awaitable<ContractDetailsResult> get();
    std::optional<ContractDetailsResult> try_get();
    boost::asio::awaitable<void> wait_ready();
    void release();

  private:
    friend class Client;
    PendingContractDetails(std::shared_ptr<detail::Connection> conn, std::int32_t req_id,
                           Receiver<ContractDetailsResult> rx)
        : conn_(std::move(conn)), req_id_(req_id), rx_(std::move(rx)) {}

    std::shared_ptr<detail::Connection> conn_;
    std::int32_t req_id_ = 0;
    Receiver<ContractDetailsResult> rx_;
};

class Client;
using ClientHandle = std::shared_ptr<Client>;

// A failed connect: the error to report, which names the address, and apart from it the
// gateway's own account of why: its error ("TWS error 326: ...") or "early eof" when it
// closed before the handshake ended. Empty when the failure was ours or the network's, so
// nothing in an address or a system text can pass for the gateway's words.
struct ConnectFailure {
    Error error;
    std::string gateway_text;
};
using ConnectResult = std::expected<ClientHandle, ConnectFailure>;

// Told the local port of the connect's socket, bound before the connect starts, so that
// whoever accepts the connection can know it first.
using LocalPortHook = std::function<void(std::uint16_t local_port)>;

class Client {
  public:
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Opens a TCP connection to "host:port" (the port after the last colon), performs
    // the API handshake with `client_id` and waits for nextValidId. Runs the
    // connection on a strand of its own on the current runtime. Its error texts carry
    // "326" when the client id is taken and "early eof" when the peer closes first.
    static boost::asio::awaitable<Result<ClientHandle>> connect(std::string address,
                                                                std::int32_t client_id);
    // The same, with the gateway's part of a failure apart; `on_local_port`, when set,
    // is called with each attempt's local port before its TCP connect.
    static boost::asio::awaitable<ConnectResult> connect_explained(
        std::string address, std::int32_t client_id, LocalPortHook on_local_port = {});

    // Requests, sent without waiting for an answer. They fail only when the request
    // cannot be made (connection gone, server too old, unsendable contract).
    Result<Subscription> req_mkt_depth(const Contract& contract, std::int32_t num_rows,
                                       bool smart_depth);
    Result<Subscription> req_tick_by_tick(const Contract& contract, std::string tick_type,
                                          std::int32_t number_of_ticks, bool ignore_size);
    Result<Subscription> req_mkt_data(const Contract& contract, std::string generic_ticks,
                                      bool snapshot, bool regulatory_snapshot);
    // The answer holds the first `max_records` records; the gateway's further ones are
    // read and dropped, so an answer that never ends holds no more than that.
    Result<PendingContractDetails> req_contract_details(const Contract& contract,
                                                        std::size_t max_records);
    // Requests contract details and waits for the whole answer.
    boost::asio::awaitable<ContractDetailsResult> contract_details(Contract contract,
                                                                   std::size_t max_records);

    [[nodiscard]] int server_version() const;
    [[nodiscard]] std::string connection_time() const;
    [[nodiscard]] std::string managed_accounts() const;
    [[nodiscard]] std::int64_t next_valid_id() const;
    [[nodiscard]] bool is_connected() const;
    // Contract-detail records held for answers that have not ended yet.
    [[nodiscard]] std::size_t held_contract_records() const;

  private:
    explicit Client(std::shared_ptr<detail::Connection> conn) : conn_(std::move(conn)) {}

    std::shared_ptr<detail::Connection> conn_;
};

}  // namespace tarnwick::tws
