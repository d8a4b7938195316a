#pragma once

// The state of one API connection, shared by its `Client`, its subscriptions and its
// reader and writer coroutines. Internal to the client.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/wake.hpp"
#include "tws/client.hpp"
#include "tws/messages.hpp"

namespace tarnwick::tws::detail {

// A platform component's own log, outside the program's "tarnwick" targets: the default
// filter passes only its errors, and --log-level leaves it alone.

struct StreamRoute {
    RequestKind kind = RequestKind::MarketData;
    bool smart_depth = false;
    Sender<SubscriptionItem> tx;
};

struct DetailsRoute {
    // At most `max_records`: a gateway that never ends its answer cannot grow it.
    std::vector<ContractDetails> records;
    std::size_t max_records = 0;
    Sender<ContractDetailsResult> tx;
};

class Connection {
  public:
    Connection(boost::asio::any_io_executor strand, std::string address);

    const boost::asio::any_io_executor strand;
    const std::string address;
    // Touched only on `strand`: by the handshake, then by the reader and the writer.
    boost::asio::ip::tcp::socket socket;
    // Bytes [read_offset, read_end) of read_buffer are received and not yet decoded.
    std::string read_buffer;
    std::size_t read_offset = 0;
    std::size_t read_end = 0;
    [[nodiscard]] std::string_view unread() const {
        return std::string_view(read_buffer).substr(read_offset, read_end - read_offset);
    }

    // Allocates a request id, registers its stream and queues the request, built by
    // `encode(req_id)`. Fails when the connection no longer takes requests.
    template <class Encode>
    Result<std::int32_t> add_stream(RequestKind kind, bool smart_depth, Sender<SubscriptionItem> tx,
                                    Encode encode) {
        std::lock_guard lock(mutex_);
        if (!accepting()) return fail(not_connected_text());
        std::int32_t id = next_req_id_++;
        streams_[id] = StreamRoute{kind, smart_depth, std::move(tx)};
        queue_locked(encode(id));
        return id;
    }
    template <class Encode>
    Result<std::int32_t> add_details(std::size_t max_records, Sender<ContractDetailsResult> tx,
                                     Encode encode) {
        std::lock_guard lock(mutex_);
        if (!accepting()) return fail(not_connected_text());
        std::int32_t id = next_req_id_++;
        details_[id] = DetailsRoute{{}, max_records, std::move(tx)};
        queue_locked(encode(id));
        return id;
    }
    // Forgets a stream; when it was still live, sends its cancel.
    void cancel_stream(std::int32_t req_id);
    void remove_details(std::int32_t req_id);

    // Marks the handshake done: requests are taken from now on.
    void set_established(const ServerHello& hello, std::string accounts, std::int64_t next_id);
    // Stops taking requests; the writer sends what is queued, then closes the socket.
    void request_close();

    [[nodiscard]] bool is_connected() const;
    [[nodiscard]] int server_version() const;
    [[nodiscard]] std::string connection_time() const;
    [[nodiscard]] std::string managed_accounts() const;
    [[nodiscard]] std::int64_t next_valid_id() const;

    // Reader side.
    // Finds where a stream item goes; false when no live stream has that id.
    bool route_of(std::int32_t req_id, Sender<SubscriptionItem>& tx, RequestKind& kind);
    void complete_details(std::int32_t req_id);
    [[nodiscard]] bool has_details(std::int32_t req_id) const;
    // Keeps the record when its request still has room for one; drops it otherwise.
    void add_details_record(std::int32_t req_id, ContractDetails details);
    // Records held for answers not yet complete.
    [[nodiscard]] std::size_t held_details_records() const;
    void fail_details(std::int32_t req_id, Error error);
    void set_accounts(std::string accounts);
    void set_next_valid_id(std::int64_t id);
    // The connection is gone: every stream ends and every pending request fails.
    void on_lost();

    // Writer side: takes everything queued; `finished` when the writer should close.
    std::string take_outgoing(bool& finished);
    WakeToken write_wake;

  private:
    [[nodiscard]] bool accepting() const { return established_ && !closing_ && !lost_; }
    [[nodiscard]] std::string not_connected_text() const;
    void queue_locked(const Fields& fields);
    // Takes a pending request's route out, so that its one answer can be sent.
    std::optional<DetailsRoute> take_details(std::int32_t req_id);

    mutable std::mutex mutex_;
    bool established_ = false;
    bool closing_ = false;
    bool lost_ = false;
    std::int32_t next_req_id_ = 1;
    std::map<std::int32_t, StreamRoute> streams_;
    std::map<std::int32_t, DetailsRoute> details_;
    std::string outgoing_;
    int server_version_ = 0;
    std::string connection_time_;
    std::string accounts_;
    std::int64_t next_valid_id_ = 0;
};

// Runs on the connection's strand.
boost::asio::awaitable<std::expected<void, ConnectFailure>> run_handshake(
    std::shared_ptr<Connection> conn, std::int32_t client_id, LocalPortHook on_local_port);
boost::asio::awaitable<void> read_loop(std::shared_ptr<Connection> conn);
boost::asio::awaitable<void> write_loop(std::shared_ptr<Connection> conn);

}  // namespace tarnwick::tws::detail
