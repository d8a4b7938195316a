/*
 * Opens WebSocket connections and waits on their message channels. A URL is parsed into a
 * WsTarget, and ws_connect hands it to the TLS or plain path, which opens TCP through open_tcp. A
 * WsConnectCanceller, shared with the attempt on its strand, collects the stop of each pending
 * step so that one cancel ends whichever is running. ws_connect_unless_shutdown runs the attempt
 * as its own task feeding a one-slot channel and races it against shutdown. wait_for_message gives
 * a connection's next message, a shutdown or a timeout.
 */
#include "relay/websocket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/runtime.hpp"
#include "dns/resolver.hpp"
#include "relay/websocket_detail.hpp"

namespace tarnwick {

namespace asio = boost::asio;
using asio::ip::tcp;

// A second call does nothing. The list is moved out before the stops run, so a stop that registers
// another (run at once, since cancelled_ is set) cannot change the vector being walked.
void WsConnectCanceller::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    auto stops = std::move(stops_);
    stops_.clear();
    for (auto& stop : stops) stop();
}

void WsConnectCanceller::on_cancel(std::function<void()> stop) {
    // A step that registers after the cancel is stopped at once.
    if (cancelled_) {
        stop();
        return;
    }
    stops_.push_back(std::move(stop));
}

namespace ws_detail {

Result<WsTarget> parse_ws_url(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return fail(fmt::format("Invalid WebSocket URL: {}", parsed.error().message()));
    const boost::urls::url_view& url = *parsed;

    WsTarget target;
    if (url.scheme_id() == boost::urls::scheme::ws) {
        target.tls = false;
    } else if (url.scheme_id() == boost::urls::scheme::wss) {
        target.tls = true;
    } else {
        return fail(fmt::format("Unsupported URL scheme '{}': expected ws or wss", url.scheme()));
    }

    std::string bracketed;
    // The lookup gets the bare address or the decoded name. The Host header takes the URL's form:
    // IPv6 in brackets, a name still encoded.
    switch (url.host_type()) {
        case boost::urls::host_type::ipv4:
            target.host = url.host_ipv4_address().to_string();
            target.host_is_ip = true;
            bracketed = target.host;
            break;
        case boost::urls::host_type::ipv6:
            target.host = url.host_ipv6_address().to_string();
            target.host_is_ip = true;
            bracketed = "[" + target.host + "]";
            break;
        case boost::urls::host_type::name:
            target.host = url.host_name();
            bracketed = std::string(url.encoded_host());
            break;
        default:
            return fail("Unsupported host in WebSocket URL");
    }
    if (target.host.empty()) return fail("WebSocket URL has no host");

    if (url.has_port() && !url.port().empty()) {
        // The grammar leaves only digits here; the value must fit a port.
        std::string_view digits = url.port();
        unsigned value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // from_chars reports a value too large for unsigned as out of range; anything above 65535
        // is refused as well.
        if (ec != std::errc{} || end != digits.data() + digits.size() || value > 65535)
            return fail(fmt::format("Invalid port '{}' in WebSocket URL", digits));
        target.port = std::to_string(value);
        target.host_header = bracketed + ":" + target.port;
    } else {
        target.port = target.tls ? "443" : "80";
        target.host_header = bracketed;
    }

    target.target = std::string(url.encoded_path());
    if (target.target.empty()) target.target = "/";
    if (url.has_query()) {
        target.target += '?';
        target.target += url.encoded_query();
    }
    return target;
}

asio::awaitable<Result<void>> open_tcp(tcp::socket& socket, const WsTarget& target,
                                       std::shared_ptr<WsConnectCanceller> canceller) {
    // A cancel seen before or after the lookup fails the attempt with the same text as a cancelled
    // wait.
    if (canceller->cancelled()) co_return fail("Connection attempt abandoned");
    // The lookup runs off the workers; the canceller only ends the wait for it.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    LookupQuery query{target.host, target.port, SOCK_STREAM, IPPROTO_TCP};
    auto lookup = std::make_shared<PendingLookup>(executor, std::move(query));
    canceller->on_cancel([lookup] { lookup->cancel(); });
    std::optional<LookupAnswer> answer = co_await lookup->answer();
    // No answer means the canceller ended the wait; a nonzero status is the lookup's own failure.
    if (!answer) co_return fail("Connection attempt abandoned");
    if (answer->status != 0)
        co_return fail(fmt::format("Failed to resolve '{}': {}", target.host,
                                   lookup_error_code(*answer).message()));
    // The answer may arrive before a cancel takes effect, so the flag is read again. No stop is
    // registered for the connect itself.
    if (canceller->cancelled()) co_return fail("Connection attempt abandoned");
    std::vector<tcp::endpoint> endpoints;
    for (const LookupAddress& entry : answer->addresses)
        endpoints.emplace_back(entry.address, entry.port);
    auto [connect_error, endpoint] =
        co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
    if (connect_error) co_return fail(connect_error.message());
    boost::system::error_code ignored;
    // A failure to set TCP_NODELAY does not fail the connection.
    socket.set_option(tcp::no_delay(true), ignored);
    co_return Result<void>{};
}

}  // namespace ws_detail

asio::awaitable<Result<WsConnectionPtr>> ws_connect(std::string url,
                                                    std::shared_ptr<WsConnectCanceller> canceller) {
    auto target = ws_detail::parse_ws_url(url);
    // A URL that does not parse ends as a failed result like any other.
    if (!target) co_return std::unexpected(std::move(target.error()));
    if (target->tls)
        co_return co_await ws_detail::connect_tls(std::move(*target), std::move(canceller));
    co_return co_await ws_detail::connect_plain(std::move(*target), std::move(canceller));
}

namespace {

asio::awaitable<void> run_attempt(std::string url, std::shared_ptr<WsConnectCanceller> canceller,
                                  Sender<Result<WsConnectionPtr>> result_tx) {
    auto result = co_await ws_connect(std::move(url), std::move(canceller));
    // What send returns is not looked at; once the waiter has returned, nothing takes the result.
    co_await result_tx.send(std::move(result));
}

}  // namespace

asio::awaitable<std::optional<Result<WsConnectionPtr>>> ws_connect_unless_shutdown(
    std::string url, ShutdownReceiver& shutdown) {
    using namespace asio::experimental::awaitable_operators;
    auto canceller = std::make_shared<WsConnectCanceller>();
    auto [result_tx, result_rx] = make_channel<Result<WsConnectionPtr>>(1);
    // The attempt runs beside this wait on the same strand, so that the wait only races
    // non-consuming events: the signal and the result's readiness. The signal's value is
    // read after every wake, because a change seen by a losing branch is lost.
    spawn_on(co_await asio::this_coro::executor,
             run_attempt(std::move(url), canceller, std::move(result_tx)));
    for (;;) {
        // The signal is read before the result, so a result that is ready when shutdown is seen is
        // dropped along with the attempt.
        if (shutdown.is_shutdown()) break;
        if (auto result = result_rx.try_recv()) co_return std::move(*result);
        // A channel that is finished with nothing received means the attempt ended without
        // sending.
        if (result_rx.is_finished())
            co_return std::optional<Result<WsConnectionPtr>>(fail("Connection attempt ended"));
        co_await (shutdown.changed() || result_rx.wait_ready());
    }
    // Stops the attempt's current step; its result, if it still comes, is not received.
    canceller->cancel();
    co_return std::nullopt;
}

asio::awaitable<WsWaitResult> wait_for_message(Receiver<WsMessage>& messages,
                                               ShutdownReceiver& shutdown,
                                               std::chrono::steady_clock::duration timeout) {
    using namespace asio::experimental::awaitable_operators;
    if (shutdown.is_shutdown()) co_return WsWaitResult{WsWait::Shutdown, {}};
    // Most turns find a message already read; they need no timer.
    if (auto message = messages.try_recv())
        co_return WsWaitResult{WsWait::Message, std::move(*message)};
    // The reader shares this strand: one turn lets a read that has already completed hand
    // over its message, which is far cheaper than parking on the three-way race below.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // The turn may also have changed the signal, so it is read again ahead of the message.
    if (shutdown.is_shutdown()) co_return WsWaitResult{WsWait::Shutdown, {}};
    if (auto message = messages.try_recv())
        co_return WsWaitResult{WsWait::Message, std::move(*message)};

    // The timer starts only here, so the timeout counts from after the yielded turn. A zero
    // timeout returns Timeout in the first pass without awaiting.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(timeout);
    for (;;) {
        if (shutdown.is_shutdown()) co_return WsWaitResult{WsWait::Shutdown, {}};
        if (auto message = messages.try_recv())
            co_return WsWaitResult{WsWait::Message, std::move(*message)};
        // A finished channel yields a Failed message with no read-ahead charge, so callers handle
        // a vanished reader like a read error.
        if (messages.is_finished()) {
            WsWaitResult ended{WsWait::Message, {}};
            ended.message.kind = WsMessageKind::Failed;
            ended.message.payload = "Connection reader ended";
            co_return ended;
        }
        if (timer.expiry() <= std::chrono::steady_clock::now())
            co_return WsWaitResult{WsWait::Timeout, {}};
        // The race only wakes the loop. Which branch won is ignored, because the next pass
        // re-reads the signal's value, the channel and the expiry.
        co_await (shutdown.changed() || messages.wait_ready() ||
                  timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
}

}  // namespace tarnwick
