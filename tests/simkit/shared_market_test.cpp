#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "market/decode.hpp"
#include "sim-relay/market_hub.hpp"
#include "sim-relay/ws_endpoint.hpp"
#include "simkit/test_ca.hpp"

namespace tarnwick::sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// sim-relay's WebSocket side on a port the system chooses, run on a thread of its own.
class WsRelay {
  public:
    WsRelay() : hub_(io_.get_executor()), work_(io_.get_executor()) {
        const auto& ca = simkit::shared_test_ca();
        auto port = start_ws_endpoint(io_, 0, {ca.leaf_cert.string(), ca.leaf_key.string()}, hub_);
        if (port) port_ = *port;
        thread_ = std::thread([this] { io_.run(); });
    }
    ~WsRelay() {
        asio::post(io_, [] { stop_ws_endpoint(); });
        work_.reset();
        asio::post(io_, [this] { io_.stop(); });
        thread_.join();
    }
    WsRelay(const WsRelay&) = delete;
    WsRelay& operator=(const WsRelay&) = delete;
    [[nodiscard]] std::uint16_t port() const { return port_; }

  private:
    asio::io_context io_;
    MarketHub hub_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A plain ws subscriber of the Level II endpoint that keeps every relay message it decodes.
class Subscriber {
  public:
    Subscriber(std::uint16_t port, const std::string& symbol) {
        ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        ws_.handshake("127.0.0.1", "/api/ws/l2");
        ws_.text(true);
        ws_.write(asio::buffer(R"({"action":"subscribe","symbol":")" + symbol + "\"}"));
    }
    ~Subscriber() {
        beast::error_code ignored;
        ws_.next_layer().close(ignored);
    }
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    // Reads until one more relay message has come (texts are skipped); false when none
    // came within 20 s or a frame did not decode.
    bool read_one() {
        for (;;) {
            beast::flat_buffer buffer;
            std::optional<beast::error_code> result;
            ws_.async_read(buffer, [&](beast::error_code ec, std::size_t) { result = ec; });
            io_.restart();
            io_.run_for(20s);
            if (!result || *result) return false;
            if (ws_.got_text()) continue;
            const auto data = buffer.cdata();
            auto envelope = decode_l2_envelope(
                std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
            if (!envelope) return false;
            messages.push_back(std::move(envelope->body));
            return true;
        }
    }

    std::vector<L2Message> messages;

  private:
    asio::io_context io_;
    websocket::stream<tcp::socket> ws_{io_};
};

// Rows by side and position, as the viewer keeps a relay book.
using Book =
    std::map<std::pair<std::string, std::int32_t>, std::tuple<double, std::int64_t, std::string>>;

Book book_of(const Snapshot& snapshot) {
    Book book;
    for (const auto* side : {&snapshot.bids, &snapshot.asks})
        for (const auto& e : *side) book[{e.side, e.position}] = {e.price, e.size, e.exchange};
    return book;
}

// The book after `count` messages.
Book book_after(const std::vector<L2Message>& messages, std::size_t count) {
    Book book;
    for (std::size_t i = 0; i < count; ++i) {
        if (const auto* snapshot = std::get_if<Snapshot>(&messages[i])) book = book_of(*snapshot);
        if (const auto* d = std::get_if<Depth>(&messages[i])) {
            if (d->operation == 2)
                book.erase({d->side, d->position});
            else
                book[{d->side, d->position}] = {d->price, d->size, d->exchange};
        }
    }
    return book;
}

// Where `run` appears in `messages` at or after `from`, if it does.
std::optional<std::size_t> find_run(const std::vector<L2Message>& messages,
                                    const std::vector<L2Message>& run, std::size_t from) {
    auto it = std::search(messages.begin() + static_cast<std::ptrdiff_t>(from), messages.end(),
                          run.begin(), run.end());
    if (it == messages.end()) return std::nullopt;
    return static_cast<std::size_t>(it - messages.begin());
}

// Two viewers of one symbol show one book: a subscriber that joins late gets the book the
// first one holds at that moment, then the very messages the first one gets.
TEST(SimRelayMarket, ALateSubscriberGetsTheBookAsItStandsThenTheSameChanges) {
    WsRelay relay;
    ASSERT_NE(relay.port(), 0);
    Subscriber first(relay.port(), "ABAT");
    while (first.messages.size() < 200) ASSERT_TRUE(first.read_one());
    // Everything `first` holds now was made before `late` subscribed.
    const std::size_t before_join = first.messages.size();

    Subscriber late(relay.port(), "ABAT");
    std::size_t snapshot_at = 0;
    for (;;) {
        ASSERT_TRUE(late.read_one());
        if (std::holds_alternative<Snapshot>(late.messages.back())) break;
    }
    snapshot_at = late.messages.size() - 1;
    while (late.messages.size() < snapshot_at + 101) ASSERT_TRUE(late.read_one());
    const std::vector<L2Message> run(late.messages.begin() + snapshot_at + 1, late.messages.end());

    ASSERT_FALSE(find_run(first.messages, run, 0))
        << "the late subscriber replays the market from its start";
    std::optional<std::size_t> at;
    while (!at && first.messages.size() < before_join + 10000) {
        ASSERT_TRUE(first.read_one());
        if (first.messages.back() == run.back())
            at = find_run(first.messages, run, first.messages.size() - run.size());
    }
    ASSERT_TRUE(at) << "the late subscriber's changes never reached the first one";
    EXPECT_GE(*at, before_join);
    EXPECT_EQ(book_after(first.messages, *at),
              book_of(std::get<Snapshot>(late.messages[snapshot_at])));
}

// Each market lives as long as a subscriber of its symbol does, only so many run, and a
// symbol is at most so long.
TEST(SimRelayMarket, MarketsEndWithTheirLastSubscriberAndAreBounded) {
    asio::io_context io;
    MarketHub hub(io.get_executor());
    auto a = hub.subscribe("ABAT");
    auto b = hub.subscribe("ABAT", false);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(hub.markets(), 1u);
    EXPECT_DOUBLE_EQ(a->mid(), b->mid());
    a.reset();
    EXPECT_EQ(hub.markets(), 1u);
    b.reset();
    EXPECT_EQ(hub.markets(), 0u);

    std::vector<std::shared_ptr<MarketFeed>> feeds;
    for (std::size_t i = 0; i < kMaxMarkets; ++i) {
        feeds.push_back(hub.subscribe("S" + std::to_string(i)));
        ASSERT_TRUE(feeds.back());
    }
    EXPECT_FALSE(hub.subscribe("ONE MORE"));
    EXPECT_TRUE(hub.subscribe("S0")) << "a running market still takes subscribers";
    feeds.pop_back();
    EXPECT_TRUE(hub.subscribe("ONE MORE"));
    feeds.clear();
    EXPECT_TRUE(hub.subscribe(std::string(kMaxSymbol, 'A')));
    EXPECT_FALSE(hub.subscribe(std::string(kMaxSymbol + 1, 'A')));
}

}  // namespace
}  // namespace tarnwick::sim
