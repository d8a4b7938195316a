/*
 * Keeps one TCP session with the TWS API. run_handshake resolves the address, connects, exchanges
 * the hellos and the start-API message, then waits for the next valid id; after that, read_loop
 * and write_loop run on the connection's strand. The reader decodes frames out of read_buffer and
 * hands each message to a stream or a pending contract-details request, found under mutex_.
 * Requesters append encoded frames to outgoing_ and wake the writer, which sends them in batches.
 * set_established must run before any request is taken; a read failure calls on_lost, while a
 * write failure closes the socket, which ends the reader.
 */
#include "tws/connection.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "dns/resolver.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "tws/frame.hpp"

namespace tarnwick::tws::detail {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Awaited operations complete with an (error_code, result) tuple instead of throwing, so each
// failure below is checked as a value.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A buffer that must grow starts at this size and otherwise doubles.
constexpr std::size_t READ_CHUNK = 64 * 1024;
// Free tail space required before each read; with less, read_more first compacts and then, if
// still short, grows the buffer.
constexpr std::size_t MIN_READ_SPACE = 16 * 1024;

// Splits "host:port" at the last colon, so an IPv6 host needs no brackets.
Result<std::pair<std::string, std::string>> split_address(const std::string& address) {
    // The last colon splits, so "::1:7497" gives host "::1" and port "7497". A missing colon or an
    // empty port fails; an empty host, as in ":7497", passes and run_handshake leaves the lookup
    // host unset.
    auto colon = address.rfind(':');
    if (colon == std::string::npos || colon + 1 == address.size())
        return fail(fmt::format("Invalid TWS address '{}': expected host:port", address));
    std::string port = address.substr(colon + 1);
    // Only decimal digits are accepted, so "7497x" or "-1" fails.
    for (char c : port)
        if (c < '0' || c > '9')
            return fail(fmt::format("Invalid TWS address '{}': bad port", address));
    return std::pair{address.substr(0, colon), port};
}

// One more read into the connection's buffer. The unread bytes move to the front when
// the free tail runs short, and the buffer grows only when that is not enough.
asio::awaitable<boost::system::error_code> read_more(Connection& conn) {
    // Example: a 64 KiB buffer with read_offset 50 KiB and read_end 60 KiB has 4 KiB free, so the
    // 10 KiB unread move to the front and 54 KiB become free. A fresh empty buffer has 0 free,
    // moves nothing and grows to 64 KiB.
    if (conn.read_buffer.size() - conn.read_end < MIN_READ_SPACE) {
        std::size_t unread = conn.read_end - conn.read_offset;
        std::memmove(conn.read_buffer.data(), conn.read_buffer.data() + conn.read_offset, unread);
        conn.read_offset = 0;
        conn.read_end = unread;
        // With 50 KiB unread in a 64 KiB buffer, compaction leaves only 14 KiB free, still short,
        // so the buffer doubles to 128 KiB.
        if (conn.read_buffer.size() - conn.read_end < MIN_READ_SPACE)
            conn.read_buffer.resize(std::max(READ_CHUNK, conn.read_buffer.size() * 2));
    }
    // Reads into the free tail only; read_end advances by what arrived, and the error, eof
    // included, is left to the caller to judge.
    auto [ec, n] =
        co_await conn.socket.async_read_some(asio::buffer(conn.read_buffer.data() + conn.read_end,
                                                          conn.read_buffer.size() - conn.read_end),
                                             use_tuple);
    conn.read_end += n;
    co_return ec;
}

// A failure of our own or of the network: nothing in it is the gateway's word.
std::unexpected<ConnectFailure> local_failure(Error error) {
    // The empty second member means no gateway text accompanies the failure, unlike the early-eof
    // and handshake-error cases.
    return std::unexpected(ConnectFailure{std::move(error), {}});
}

// The next whole frame's fields, as owned strings (handshake only).
asio::awaitable<std::expected<std::vector<std::string>, ConnectFailure>> read_handshake_frame(
    Connection& conn) {
    // Frames are decoded from the unread bytes until one completes. Its fields are copied before
    // read_offset moves, because they are views into read_buffer, which a later read_more may
    // shift. Malformed frames are skipped, an oversized one fails the handshake, and only an
    // incomplete one triggers another read.
    for (;;) {
        auto frame = decode_frame(conn.unread());
        if (frame.status == FrameStatus::Complete) {
            std::vector<std::string> fields(frame.fields.begin(), frame.fields.end());
            conn.read_offset += frame.consumed;
            co_return fields;
        }
        if (frame.status == FrameStatus::Oversized)
            co_return local_failure(
                Error(fmt::format("API handshake with {} failed: {}", conn.address,
                                  refused_frame_text(conn.unread(), frame.payload_size))));
        if (frame.status == FrameStatus::Malformed) {
            TW_DEBUG(log_target::kTwsApi, "Dropped a malformed handshake frame of {} bytes",
                     frame.payload_size);
            conn.read_offset += frame.consumed;
            continue;
        }
        auto ec = co_await read_more(conn);
        // A socket closed mid-handshake reports "early eof" as the gateway's part of the failure;
        // any other read error counts as local.
        if (ec == asio::error::eof)
            co_return std::unexpected(ConnectFailure{
                Error(fmt::format("API handshake with {} failed: early eof", conn.address)),
                "early eof"});
        if (ec)
            co_return local_failure(
                Error(fmt::format("API handshake with {} failed: {}", conn.address, ec.message())));
    }
}

// Tries each resolved endpoint in turn, as a range connect does; with a hook, binds the
// socket to a port of its own first and tells the hook before connecting.
asio::awaitable<boost::system::error_code> connect_socket(Connection& conn,
                                                          std::vector<LookupAddress> endpoints,
                                                          const LocalPortHook& on_local_port) {
    // Starts as not_found so an empty endpoint list still reports an error; after the loop it
    // holds the last endpoint's failure.
    boost::system::error_code ec = asio::error::not_found;
    for (const LookupAddress& entry : endpoints) {
        boost::system::error_code ignored;
        // Each attempt reopens the socket for its own endpoint's protocol, so an attempt over one
        // address family does not leave the socket set up for another.
        conn.socket.close(ignored);
        ec = {};
        const tcp::endpoint target(entry.address, entry.port);
        conn.socket.open(target.protocol(), ec);
        if (!ec && on_local_port) {
            // Binding to port 0 lets the system choose a local port; the hook is told that port
            // before async_connect starts.
            conn.socket.bind(tcp::endpoint(target.protocol(), 0), ec);
            tcp::endpoint local;
            if (!ec) local = conn.socket.local_endpoint(ec);
            if (!ec) on_local_port(local.port());
        }
        if (!ec) std::tie(ec) = co_await conn.socket.async_connect(target, use_tuple);
        if (!ec) co_return ec;
    }
    co_return ec;
}

// The views point into `fields`, so the result must not outlive that vector.
std::vector<std::string_view> views(const std::vector<std::string>& fields) {
    return {fields.begin(), fields.end()};
}

}  // namespace

// socket is built on strand, which the member order in the header initializes first.
Connection::Connection(asio::any_io_executor s, std::string a)
    : strand(std::move(s)), address(std::move(a)), socket(strand) {}

std::string Connection::not_connected_text() const {
    return fmt::format("Not connected to TWS at {}", address);
}

// The caller must hold mutex_. The frame is only appended to outgoing_ and the writer woken;
// nothing is sent here.
void Connection::queue_locked(const Fields& fields) {
    append_frame(outgoing_, fields);
    write_wake.notify();
}

// The route is removed even when the connection is down, so later items for this id are dropped. A
// cancel is queued only while requests are still taken, and contract details have none.
void Connection::cancel_stream(std::int32_t req_id) {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(req_id);
    if (it == streams_.end()) return;
    RequestKind kind = it->second.kind;
    bool smart = it->second.smart_depth;
    streams_.erase(it);
    if (!established_ || closing_ || lost_) return;
    switch (kind) {
        case RequestKind::MarketDepth:
            queue_locked(encode_cancel_mkt_depth(req_id, smart));
            break;
        case RequestKind::TickByTick:
            queue_locked(encode_cancel_tick_by_tick(req_id));
            break;
        case RequestKind::MarketData:
            queue_locked(encode_cancel_mkt_data(req_id));
            break;
        case RequestKind::ContractDetails:
            break;
    }
}

// Drops a pending request without answering it; a later data or end message for the id then finds
// nothing and is ignored.
void Connection::remove_details(std::int32_t req_id) {
    std::lock_guard lock(mutex_);
    details_.erase(req_id);
}

// From here accepting() holds until request_close or on_lost, so add_stream and add_details start
// assigning ids.
void Connection::set_established(const ServerHello& hello, std::string accounts,
                                 std::int64_t next_id) {
    std::lock_guard lock(mutex_);
    server_version_ = hello.server_version;
    connection_time_ = hello.connection_time;
    accounts_ = std::move(accounts);
    next_valid_id_ = next_id;
    established_ = true;
}

// The lock is released before waking the writer, which then takes it in take_outgoing and sees
// closing_.
void Connection::request_close() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    write_wake.notify();
}

bool Connection::is_connected() const {
    std::lock_guard lock(mutex_);
    return accepting();
}
int Connection::server_version() const {
    std::lock_guard lock(mutex_);
    return server_version_;
}
std::string Connection::connection_time() const {
    std::lock_guard lock(mutex_);
    return connection_time_;
}
std::string Connection::managed_accounts() const {
    std::lock_guard lock(mutex_);
    return accounts_;
}
std::int64_t Connection::next_valid_id() const {
    std::lock_guard lock(mutex_);
    return next_valid_id_;
}
void Connection::set_accounts(std::string accounts) {
    std::lock_guard lock(mutex_);
    accounts_ = std::move(accounts);
}
void Connection::set_next_valid_id(std::int64_t id) {
    std::lock_guard lock(mutex_);
    next_valid_id_ = id;
}

// The sender is copied out so that the caller's awaited send runs without holding mutex_.
bool Connection::route_of(std::int32_t req_id, Sender<SubscriptionItem>& tx, RequestKind& kind) {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(req_id);
    if (it == streams_.end()) return false;
    tx = it->second.tx;
    kind = it->second.kind;
    return true;
}

bool Connection::has_details(std::int32_t req_id) const {
    std::lock_guard lock(mutex_);
    return details_.contains(req_id);
}

// With max_records 3, a fourth record is dropped, yet the end message still delivers the three
// kept.
void Connection::add_details_record(std::int32_t req_id, ContractDetails details) {
    std::lock_guard lock(mutex_);
    auto it = details_.find(req_id);
    if (it != details_.end() && it->second.records.size() < it->second.max_records)
        it->second.records.push_back(std::move(details));
}

// Sums records over every pending request; answered or failed requests no longer count.
std::size_t Connection::held_details_records() const {
    std::lock_guard lock(mutex_);
    std::size_t held = 0;
    for (const auto& [id, route] : details_) held += route.records.size();
    return held;
}

// Moving the route out and erasing it under one lock means only the first of complete_details and
// fail_details answers a request; the second finds nothing.
std::optional<DetailsRoute> Connection::take_details(std::int32_t req_id) {
    std::lock_guard lock(mutex_);
    auto it = details_.find(req_id);
    if (it == details_.end()) return std::nullopt;
    DetailsRoute route = std::move(it->second);
    details_.erase(it);
    return route;
}

void Connection::complete_details(std::int32_t req_id) {
    // Capacity one, one result: never full.
    if (auto route = take_details(req_id))
        (void)route->tx.try_send(ContractDetailsResult(std::move(route->records)));
}

// Unknown or already answered ids are ignored.
void Connection::fail_details(std::int32_t req_id, Error error) {
    if (auto route = take_details(req_id))
        (void)route->tx.try_send(ContractDetailsResult(std::unexpected(std::move(error))));
}

// The maps are swapped out under the lock and answered outside it, so no sender is used while
// mutex_ is held. Clearing outgoing_ together with setting lost_ makes the writer's next
// take_outgoing report finished.
void Connection::on_lost() {
    std::map<std::int32_t, StreamRoute> streams;
    std::map<std::int32_t, DetailsRoute> details;
    {
        std::lock_guard lock(mutex_);
        lost_ = true;
        streams.swap(streams_);
        details.swap(details_);
        outgoing_.clear();
    }
    for (auto& [id, route] : details)
        (void)route.tx.try_send(ContractDetailsResult(
            std::unexpected(Error(fmt::format("Connection to TWS at {} lost", address)))));
    // Dropping the stream senders ends every subscription once it is drained.
    streams.clear();
    // Wakes a writer parked on an empty queue so it sees lost_ and closes the socket.
    write_wake.notify();
}

// Returns all queued bytes at once. finished is set only when nothing is queued and the connection
// is closing or lost, so a close requested with frames pending sends them on this call and
// finishes on the next.
std::string Connection::take_outgoing(bool& finished) {
    std::lock_guard lock(mutex_);
    std::string batch;
    batch.swap(outgoing_);
    finished = batch.empty() && (closing_ || lost_);
    return batch;
}

// Steps run in protocol order: resolve, connect, client hello, server hello, start API, then read
// until the next valid id arrives. The result is a success only after set_established has run.
asio::awaitable<std::expected<void, ConnectFailure>> run_handshake(std::shared_ptr<Connection> conn,
                                                                   std::int32_t client_id,
                                                                   LocalPortHook on_local_port) {
    auto parts = split_address(conn->address);
    if (!parts) co_return local_failure(std::move(parts.error()));
    // Off the workers: a host name that never resolves must not hold the strand's worker.
    std::optional<std::string> host;
    // An empty host part leaves the query host unset.
    if (!parts->first.empty()) host = parts->first;
    PendingLookup lookup(conn->strand,
                         LookupQuery{std::move(host), parts->second, SOCK_STREAM, IPPROTO_TCP});
    std::optional<LookupAnswer> answer = co_await lookup.answer();
    // A lookup that yields no answer is reported as operation_aborted.
    const boost::system::error_code rec =
        answer ? lookup_error_code(*answer)
               : boost::system::error_code(asio::error::operation_aborted);
    if (rec)
        co_return local_failure(
            Error(fmt::format("Failed to connect to {}: {}", conn->address, rec.message())));
    auto cec = co_await connect_socket(*conn, std::move(answer->addresses), on_local_port);
    if (cec)
        co_return local_failure(
            Error(fmt::format("Failed to connect to {}: {}", conn->address, cec.message())));
    boost::system::error_code ignored;
    // Disabling Nagle's algorithm sends small requests at once; failing to set it does not stop
    // the handshake.
    conn->socket.set_option(tcp::no_delay(true), ignored);

    // The client hello is written whole before any read; the server's reply is the first frame
    // read.
    std::string hello = encode_client_hello();
    auto [wec, wn] = co_await asio::async_write(conn->socket, asio::buffer(hello), use_tuple);
    if (wec)
        co_return local_failure(
            Error(fmt::format("API handshake with {} failed: {}", conn->address, wec.message())));

    auto first = co_await read_handshake_frame(*conn);
    if (!first) co_return std::unexpected(std::move(first.error()));
    auto first_views = views(*first);
    auto server = decode_server_hello(first_views);
    if (!server) co_return local_failure(std::move(server.error()));
    // A gateway below REQUIRED_SERVER_VERSION is refused before the start-API message is sent.
    if (server->server_version < REQUIRED_SERVER_VERSION)
        co_return local_failure(
            Error(fmt::format("TWS at {} speaks API version {}; at least {} is required",
                              conn->address, server->server_version, REQUIRED_SERVER_VERSION)));

    // Unlike the client hello, the start-API fields are framed here by encode_frame.
    std::string start = encode_frame(encode_start_api(client_id));
    auto [sec, sn] = co_await asio::async_write(conn->socket, asio::buffer(start), use_tuple);
    if (sec)
        co_return local_failure(
            Error(fmt::format("API handshake with {} failed: {}", conn->address, sec.message())));

    std::string accounts;
    // Messages are read until NextValidId; a ManagedAccounts seen before it is kept, and an
    // unreadable message is skipped rather than ending the handshake.
    for (;;) {
        auto frame = co_await read_handshake_frame(*conn);
        if (!frame) co_return std::unexpected(std::move(frame.error()));
        auto frame_views = views(*frame);
        auto message = decode_message(frame_views);
        if (!message) {
            TW_DEBUG(log_target::kTwsApi, "Dropped an unreadable message from TWS: {}",
                     message.error().message());
            continue;
        }
        if (auto* next = std::get_if<NextValidId>(&*message)) {
            // Accounts stay empty when NextValidId arrives first; a later ManagedAccounts reaches
            // set_accounts through dispatch.
            conn->set_established(*server, std::move(accounts), next->order_id);
            co_return std::expected<void, ConnectFailure>{};
        }
        if (auto* acc = std::get_if<ManagedAccounts>(&*message)) {
            accounts = acc->accounts;
        } else if (auto* err = std::get_if<ErrorMessage>(&*message)) {
            // Only error code 326 aborts the handshake, with the gateway's text kept for the
            // caller; other codes are logged and the loop goes on.
            if (err->code == 326) {
                std::string text = fmt::format("TWS error {}: {}", err->code, err->message);
                co_return std::unexpected(ConnectFailure{Error(text), text});
            }
            TW_DEBUG(log_target::kTwsApi, "TWS message {} during the handshake: {}", err->code,
                     err->message);
        }
    }
}

namespace {

// Hands one decoded message to its subscription or pending request.
asio::awaitable<void> dispatch(std::shared_ptr<Connection> conn, IncomingMessage message) {
    if (auto* routed = std::get_if<RoutedItem>(&message)) {
        Sender<SubscriptionItem> tx;
        RequestKind kind{};
        if (!conn->route_of(routed->req_id, tx, kind)) {
            TW_TRACE(log_target::kTwsApi, "Item for unknown request {} dropped", routed->req_id);
            co_return;
        }
        // A released subscription makes the send fail; the item is simply dropped.
        (void)co_await tx.send(std::move(routed->item));
        co_return;
    }
    if (auto* err = std::get_if<ErrorMessage>(&message)) {
        Sender<SubscriptionItem> tx;
        RequestKind kind{};
        // A negative req_id never matches a route. A MarketData stream gets every code as a
        // Notice, TickByTick as an ErrorItem, and MarketDepth whichever is_notice_code picks.
        if (err->req_id >= 0 && conn->route_of(err->req_id, tx, kind)) {
            // Market depth tells notices from errors; tick-by-tick reports every message
            // as an error; market data reports every message as a notice.
            bool notice = kind == RequestKind::MarketData ||
                          (kind == RequestKind::MarketDepth && is_notice_code(err->code));
            SubscriptionItem item = notice ? SubscriptionItem(Notice{err->code, err->message})
                                           : SubscriptionItem(ErrorItem{err->code, err->message});
            (void)co_await tx.send(std::move(item));
        } else if (err->req_id >= 0 && conn->has_details(err->req_id) &&
                   !is_notice_code(err->code)) {
            conn->fail_details(err->req_id,
                               Error(fmt::format("TWS error {}: {}", err->code, err->message)));
        } else {
            TW_DEBUG(log_target::kTwsApi, "TWS message {} (id {}): {}", err->code, err->req_id,
                     err->message);
        }
        co_return;
    }
    if (auto* data = std::get_if<ContractDataMessage>(&message)) {
        // Data for an unknown or full request is dropped inside add_details_record.
        conn->add_details_record(data->req_id, std::move(data->details));
    } else if (auto* end = std::get_if<ContractDataEndMessage>(&message)) {
        conn->complete_details(end->req_id);
    } else if (auto* acc = std::get_if<ManagedAccounts>(&message)) {
        conn->set_accounts(std::move(acc->accounts));
    } else if (auto* next = std::get_if<NextValidId>(&message)) {
        conn->set_next_valid_id(next->order_id);
    }
}

}  // namespace

// Every complete frame already buffered is handled before the next read_more, because read_more
// may move the unread bytes that frame views point into. An oversized frame or any read error ends
// the loop; eof and operation_aborted are expected endings and are not logged.
asio::awaitable<void> read_loop(std::shared_ptr<Connection> conn) {
    for (;;) {
        bool stop = false;
        for (;;) {
            auto frame = decode_frame(conn->unread());
            if (frame.status == FrameStatus::Incomplete) break;
            if (frame.status == FrameStatus::Oversized) {
                TW_DEBUG(log_target::kTwsApi,
                         "Refused a frame of {} bytes from TWS; closing the connection",
                         frame.payload_size);
                stop = true;
                break;
            }
            if (frame.status == FrameStatus::Malformed) {
                TW_DEBUG(log_target::kTwsApi, "Dropped a malformed frame of {} bytes from TWS",
                         frame.payload_size);
                conn->read_offset += frame.consumed;
                continue;
            }
            auto message = decode_message(frame.fields);
            if (!message) {
                TW_DEBUG(log_target::kTwsApi, "Dropped an unreadable message from TWS: {}",
                         message.error().message());
                // When the unreadable frame is contract data for a pending request, that request
                // fails now instead of waiting for an end message.
                if (auto id = contract_data_req_id(frame.fields); id && conn->has_details(*id))
                    conn->fail_details(*id,
                                       Error(fmt::format("Unreadable contract details from TWS: {}",
                                                         message.error().message())));
                conn->read_offset += frame.consumed;
                continue;
            }
            // The views die with the next read; the decoded message owns its texts.
            conn->read_offset += frame.consumed;
            co_await dispatch(conn, std::move(*message));
        }
        if (stop) break;
        auto ec = co_await read_more(*conn);
        if (ec) {
            if (ec != asio::error::eof && ec != asio::error::operation_aborted)
                TW_DEBUG(log_target::kTwsApi, "Read from TWS at {} failed: {}", conn->address,
                         ec.message());
            break;
        }
    }
    // on_lost runs before the socket closes, so pending details are failed and the writer is woken
    // to finish.
    conn->on_lost();
    boost::system::error_code ignored;
    conn->socket.close(ignored);
}

// The batch is taken under the lock but written without it, so requests keep queueing during a
// slow write. An empty batch waits on write_wake, which queue_locked, request_close and on_lost
// notify.
asio::awaitable<void> write_loop(std::shared_ptr<Connection> conn) {
    for (;;) {
        bool finished = false;
        std::string batch = conn->take_outgoing(finished);
        if (finished) break;
        if (batch.empty()) {
            co_await conn->write_wake.wait();
            continue;
        }
        auto [ec, n] = co_await asio::async_write(conn->socket, asio::buffer(batch), use_tuple);
        if (ec) {
            TW_DEBUG(log_target::kTwsApi, "Write to TWS at {} failed: {}", conn->address,
                     ec.message());
            break;
        }
    }
    // Closing the socket ends the reader, which ends every stream.
    boost::system::error_code ignored;
    // Shutdown and close run both on a clean finish and after a write error.
    conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
    conn->socket.close(ignored);
}

}  // namespace tarnwick::tws::detail
