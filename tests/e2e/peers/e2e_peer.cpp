// e2e-peer: the far end of the viewer in the end-to-end scripts, built from the test
// fixtures. Each mode serves the fixed market of market_script.hpp on 127.0.0.1:
//
//   e2e-peer quic     QUIC relay (ALPN pelorin-l2)
//   e2e-peer ws       WebSocket relay over TLS: the L2 path and the LULD path
//   e2e-peer direct   TWS API gateway, and the LULD feed over TLS
//   e2e-peer tunnel   as direct, with the QUIC tunnel service in front of the gateway
//
// It prints "name value" lines (ports, the CA file to trust), then "ready", then one line
// per thing the viewer did (connections, auth, subscriptions, pongs, cancels). SIGUSR1
// drops every live connection; SIGTERM or SIGINT ends it.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/peers/market_script.hpp"
#include "simkit/fake_gateway.hpp"
#include "simkit/fake_quic_relay.hpp"
#include "simkit/fake_tunnel_service.hpp"
#include "simkit/fake_ws_server.hpp"
#include "simkit/frame_encoder.hpp"
#include "simkit/relay_words.hpp"
#include "simkit/test_ca.hpp"

namespace {

using namespace tarnwick;
using namespace std::chrono_literals;

// Set by the SIGINT and SIGTERM handler; each mode's loop checks it once per pass and then returns
// 0.
volatile std::sig_atomic_t stop_requested = 0;
// Set by the SIGUSR1 handler and cleared by take_drop; several signals that arrive between two
// polls cause one drop.
volatile std::sig_atomic_t drop_requested = 0;
void on_stop(int) {
    stop_requested = 1;
}
void on_drop(int) {
    drop_requested = 1;
}
// Consumes a pending drop request: true once per request seen, then false until another arrives.
bool take_drop() {
    if (!drop_requested) return false;
    drop_requested = 0;
    return true;
}

// Each loop sleeps this long between passes, so signals and viewer messages are acted on within
// about 20 ms.
constexpr auto kPoll = 20ms;
// Interval between keepalive depth updates to each subscribed connection.
constexpr auto kKeepalive = 250ms;

// Keeps each output line whole when say is called from more than one thread.
std::mutex out_mu;
template <typename... A>
void say(fmt::format_string<A...> f, A&&... args) {
    std::lock_guard lock(out_mu);
    // Flushed per line so a script reading the pipe sees ready and each event as it happens.
    std::fputs((fmt::format(f, std::forward<A>(args)...) + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Two decimals: 12.5 is written as 12.50.
std::string price_text(double p) {
    return fmt::format("{:.2f}", p);
}

// ---- relay frames ----

struct Sequence {
    // Numbers start at 1, and each frame takes the next one.
    std::uint64_t next = 1;
    bool gap_done = false;
    std::uint64_t take() { return next++; }
    // Skips two numbers once, so the viewer sees one gap.
    std::uint64_t take_after_gap() {
        if (!gap_done) {
            gap_done = true;
            // With next at 5, the first call returns 7 and leaves next at 8; later calls return 8,
            // 9 and so on.
            next += 2;
        }
        return next++;
    }
};

// Opening burst of one subscription, in order: contract info, depth status, one snapshot with the
// script's rows split into bids and asks, each scripted trade, and then total volume with VWAP.
std::vector<L2Message> opening_messages(const e2e::MarketScript& m) {
    std::vector<L2Message> out;
    out.emplace_back(ContractInfo{.symbol = m.symbol,
                                  .long_name = m.long_name,
                                  .industry = m.industry,
                                  .category = m.category});
    out.emplace_back(DepthStatus{.symbol = m.symbol, .message = m.depth_status});
    Snapshot snap{.symbol = m.symbol, .bids = {}, .asks = {}};
    for (const auto& r : m.rows)
        (r.bid ? snap.bids : snap.asks)
            .push_back(SnapshotEntry{.position = r.position,
                                     .side = r.bid ? "bid" : "ask",
                                     .price = r.price,
                                     .size = r.size,
                                     .exchange = r.exchange});
    out.emplace_back(std::move(snap));
    for (const auto& t : m.trades)
        out.emplace_back(Trade{.symbol = m.symbol,
                               .time = t.time,
                               .price = t.price,
                               .size = t.size,
                               .exchange = t.exchange});
    out.emplace_back(RtVolume{.symbol = m.symbol, .total_volume = m.total_volume, .vwap = m.vwap});
    return out;
}

// LULD band from the script's limits with a fixed indicator.
L2Message luld_message(const e2e::MarketScript& m) {
    return Luld{.symbol = m.symbol,
                .limit_up = m.limit_up,
                .limit_down = m.limit_down,
                .indicator = std::string("A")};
}

// Repeats the script's keepalive row as a depth update with the same values each time, so the
// viewer's book is left unchanged.
L2Message keepalive_message(const e2e::MarketScript& m) {
    const auto& r = m.keepalive_row();
    return Depth{.symbol = m.symbol,
                 .position = r.position,
                 .operation = 1,
                 .side = r.bid ? "bid" : "ask",
                 .price = r.price,
                 .size = r.size,
                 .exchange = r.exchange};
}

// Binary frames go over WebSocket as a std::string holding the same bytes.
std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Complete lines of a control stream, JSON-parsed; anything else is skipped.
std::vector<nlohmann::json> json_lines(const std::string& bytes) {
    std::vector<nlohmann::json> out;
    std::size_t start = 0;
    // Only text up to a newline is parsed, and a trailing partial line is skipped; since callers
    // pass the whole stream on each pass, that line is read once it is complete.
    for (auto nl = bytes.find('\n'); nl != std::string::npos; nl = bytes.find('\n', start)) {
        // Parsing without exceptions turns bad JSON into a discarded value, which is_object
        // rejects along with non-object values.
        auto j = nlohmann::json::parse(bytes.substr(start, nl - start), nullptr, false);
        if (j.is_object()) out.push_back(std::move(j));
        start = nl + 1;
    }
    return out;
}

// A missing key or a non-string value reads as an empty string, which matches no action.
std::string text_of(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// ---- QUIC relay ----

int run_quic() {
    // The relay's port and the CA the viewer must trust are printed before ready, so the script
    // can connect as soon as it reads ready.
    simkit::FakeQuicRelay relay;
    say("port {}", relay.port());
    say("ca {}", simkit::shared_test_ca().ca_cert.string());
    say("ready");
    struct Conn {
        // How many control lines are handled; control_bytes returns the whole stream each pass, so
        // only lines past this count are new.
        std::size_t lines = 0;
        bool subscribed = false;
        bool luld = false;
        // Once set, the connection is skipped on every later pass, so its close is reported once.
        bool closed = false;
        e2e::MarketScript market;
        Sequence seq;
        std::chrono::steady_clock::time_point next_keepalive;
    };
    // Per-connection state, indexed like the relay's connections and grown as new ones appear.
    std::vector<Conn> conns;
    while (!stop_requested) {
        // Closes every connection not already marked closed.
        if (take_drop()) {
            for (std::size_t i = 0; i < conns.size(); ++i)
                if (!conns[i].closed) relay.close(i, 0, "relay going away");
            say("dropped");
        }
        // New relay connections get a state entry and a numbered line, in index order.
        while (conns.size() < relay.connections()) {
            say("connection {}", conns.size());
            conns.emplace_back();
        }
        const auto now = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < conns.size(); ++i) {
            auto& c = conns[i];
            if (c.closed) continue;
            // A connection with a close reason is reported once and then skipped.
            if (relay.close_reason(i)) {
                c.closed = true;
                say("closed {}", i);
                continue;
            }
            const auto lines = json_lines(relay.control_bytes(i));
            for (; c.lines < lines.size(); ++c.lines) {
                const auto& j = lines[c.lines];
                const auto action = text_of(j, "action");
                if (action == simkit::kAuthAction) {
                    say("auth {} api_key={}", i, text_of(j, "api_key"));
                } else if (action == simkit::kSubscribeAction && !c.subscribed) {
                    c.subscribed = true;
                    // The market, and so every later frame, is chosen by the subscribed symbol.
                    c.market = e2e::market_script(text_of(j, "symbol"));
                    say("subscribe {} {}", i, c.market.symbol);
                    // Reliable streams, so the opening arrives whole and in order.
                    std::vector<simkit::RelayFrame> frames;
                    for (const auto& m : opening_messages(c.market))
                        frames.push_back({simkit::RelayFrame::Kind::Stream,
                                          simkit::encode_frame(c.seq.take(), m)});
                    relay.send(i, std::move(frames));
                    // Keepalives start one interval after the opening.
                    c.next_keepalive = now + kKeepalive;
                } else if (action == simkit::kSubscribeLuldAction && c.subscribed && !c.luld) {
                    c.luld = true;
                    say("subscribe_luld {} {}", i, text_of(j, "symbol"));
                    relay.send(i, {{simkit::RelayFrame::Kind::Stream,
                                    simkit::encode_frame(c.seq.take(), luld_message(c.market))}});
                }
            }
            // Keepalives go as datagrams, and the first one takes a number past the one-time gap,
            // so the viewer meets the gap on the datagram path.
            if (c.subscribed && now >= c.next_keepalive) {
                c.next_keepalive = now + kKeepalive;
                relay.send(
                    i,
                    {{simkit::RelayFrame::Kind::Datagram,
                      simkit::encode_frame(c.seq.take_after_gap(), keepalive_message(c.market))}});
            }
        }
        std::this_thread::sleep_for(kPoll);
    }
    return 0;
}

// ---- WebSocket relay and LULD feed ----

// Serves every WebSocket session of a server: the L2 path gets the relay's binary frames,
// the LULD path the band texts.
class WsPeer {
  public:
    // Serves TLS with the shared test CA's leaf certificate and key, matching the CA file printed
    // for the viewer.
    WsPeer()
        : server_(simkit::TlsServerFiles{simkit::shared_test_ca().leaf_cert.string(),
                                           simkit::shared_test_ca().leaf_key.string()}) {}

    [[nodiscard]] std::uint16_t port() const { return server_.port(); }

    // Drops every session not yet marked gone; each is reported as gone on a later poll once the
    // session says so.
    void drop_all() {
        for (auto& s : sessions_)
            if (!s.gone) s.session->drop();
    }

    void poll() {
        // Takes new sessions in index order, waiting up to a second for each one the server has
        // counted; on a timeout it stops and tries again on the next poll.
        while (sessions_.size() < server_.session_count()) {
            auto session = server_.wait_session(sessions_.size(), 1s);
            if (!session) break;
            Session s;
            s.session = session;
            // The request path sets the role: /api/ws/luld sessions get band texts, the others the
            // L2 frames.
            s.luld_path = session->target().starts_with("/api/ws/luld");
            say("ws-session {} {}", sessions_.size(), session->target());
            sessions_.push_back(std::move(s));
        }
        const auto now = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < sessions_.size(); ++i) {
            auto& s = sessions_[i];
            if (s.gone) continue;
            if (s.session->gone()) {
                s.gone = true;
                say("ws-gone {}", i);
                continue;
            }
            const auto texts = s.session->texts();
            // texts() returns every text received so far, and s.texts marks how many are handled.
            for (; s.texts < texts.size(); ++s.texts) handle_text(i, s, texts[s.texts]);
            // Keepalives only on L2 sessions, as binary frames that take the one-time gap.
            if (s.subscribed && !s.luld_path && now >= s.next_keepalive) {
                s.next_keepalive = now + kKeepalive;
                s.session->send_binary(as_text(
                    simkit::encode_frame(s.seq.take_after_gap(), keepalive_message(s.market))));
            }
        }
    }

  private:
    struct Session {
        std::shared_ptr<simkit::FakeWsSession> session;
        bool luld_path = false;
        bool gone = false;
        std::size_t texts = 0;
        bool subscribed = false;
        e2e::MarketScript market;
        Sequence seq;
        std::chrono::steady_clock::time_point next_keepalive;
    };

    // Handles one text message; non-JSON reads as no action and is ignored.
    void handle_text(std::size_t i, Session& s, const std::string& text) {
        auto j = nlohmann::json::parse(text, nullptr, false);
        const auto action = j.is_object() ? text_of(j, "action") : std::string();
        // Pong replies are only logged.
        if (action == "pong") {
            say("ws-pong {}", i);
        } else if (action == simkit::kSubscribeAction && !s.subscribed) {
            s.subscribed = true;
            s.market = e2e::market_script(text_of(j, "symbol"));
            say("{} {} {}", s.luld_path ? "luld-subscribe" : "ws-subscribe", i, s.market.symbol);
            // A LULD session gets one JSON band and nothing more; returning here skips the L2
            // opening.
            if (s.luld_path) {
                nlohmann::json band = {
                    {"type", "Luld"},
                    {"data",
                     {{"limit_up", s.market.limit_up}, {"limit_down", s.market.limit_down}}}};
                s.session->send_text(band.dump());
                return;
            }
            std::vector<std::string> frames;
            for (const auto& m : opening_messages(s.market))
                frames.push_back(as_text(simkit::encode_frame(s.seq.take(), m)));
            // The whole opening goes out in one call, followed by a Ping text; the viewer's
            // replies come back as pong actions and are logged.
            s.session->send_binaries(std::move(frames));
            s.session->send_text("{\"type\":\"Ping\"}");
            s.next_keepalive = std::chrono::steady_clock::now() + kKeepalive;
        } else if (action == simkit::kSubscribeLuldAction && s.subscribed && !s.luld_path) {
            say("ws-subscribe_luld {} {}", i, text_of(j, "symbol"));
            s.session->send_binary(
                as_text(simkit::encode_frame(s.seq.take(), luld_message(s.market))));
        }
    }

    simkit::FakeWsServer server_;
    // Indexed like the server's sessions, so an index printed in a ws-session line names the same
    // session in later lines.
    std::vector<Session> sessions_;
};

// Same loop as run_quic: handle a drop, poll sessions, sleep.
int run_ws() {
    WsPeer peer;
    say("port {}", peer.port());
    say("ca {}", simkit::shared_test_ca().ca_cert.string());
    say("ready");
    while (!stop_requested) {
        if (take_drop()) {
            peer.drop_all();
            say("dropped");
        }
        peer.poll();
        std::this_thread::sleep_for(kPoll);
    }
    return 0;
}

// ---- TWS API gateway ----

class GatewayMarket {
  public:
    // Called for each recorded request; the lock guards depth_ against keepalive and forget_all.
    void on_request(simkit::FakeGateway& gw, const simkit::RecordedRequest& r) {
        std::lock_guard lock(mu_);
        // The message id picks the reply, and ids not handled below are ignored.
        const int id = r.msg_id();
        if (id == 10) {
            // Market depth: the symbol follows conId; the row count is field 15.
            const auto m = e2e::market_script(r.field(4));
            const int rows = std::atoi(r.field(15).c_str());
            say("depth-request {} rows={}", m.symbol, rows);
            // Only rows whose position is below the requested row count are sent.
            for (const auto& row : m.rows)
                if (row.position < rows)
                    gw.send(simkit::depth_l2_frame(r.req_id(), row.position, row.exchange, 0,
                                               row.bid ? 1 : 0, price_text(row.price),
                                               fmt::format("{}", row.size)),
                            r.session);
            // The subscription is kept only when its keepalive row is within the requested rows,
            // so keepalives never add a row the viewer did not ask for.
            if (m.keepalive_row().position < rows) depth_.push_back({r.session, r.req_id(), m});
        } else if (id == 97) {
            const auto m = e2e::market_script(r.field(3));
            say("trades-request {}", m.symbol);
            for (const auto& t : m.trades)
                gw.send(simkit::tick_by_tick_frame(r.req_id(), t.epoch, price_text(t.price),
                                               fmt::format("{}", t.size), t.exchange),
                        r.session);
        } else if (id == 1) {
            const auto m = e2e::market_script(r.field(4));
            say("market-data-request {}", m.symbol);
            // The last scripted trade gives the tick string's price, size and time; the volume
            // tick is the total divided by 100, so 250000 goes out as 2500.00.
            const auto& last = m.trades.back();
            // The Volume tick counts round lots of 100.
            gw.send(simkit::tick_size_frame(r.req_id(), 8, fmt::format("{:.2f}", m.total_volume / 100)),
                    r.session);
            // Semicolon-separated fields: price, size, time in milliseconds, total volume with no
            // decimals and VWAP to four places; an epoch of 1700 goes out as 1700000.
            gw.send(simkit::tick_string_frame(
                        r.req_id(), 48,
                        fmt::format("{};{};{};{:.0f};{:.4f};true", price_text(last.price),
                                    last.size, last.epoch * 1000, m.total_volume, m.vwap)),
                    r.session);
        } else if (id == 9) {
            const auto m = e2e::market_script(r.field(4));
            say("contract-request {}", m.symbol);
            // Contract details are one data frame and then the end frame, under the same request
            // id.
            gw.send(simkit::contract_data_frame(r.req_id(),
                                            {m.symbol, m.long_name, m.industry, m.category}),
                    r.session);
            gw.send(simkit::contract_data_end_frame(r.req_id()), r.session);
        } else if (id == 11 || id == 98 || id == 2) {
            say("cancel {} session={}", id, r.session);
            if (id == 11)
                std::erase_if(depth_, [&](const Sub& s) {
                    return s.session == r.session && s.req_id == r.req_id();
                });
        }
    }

    // The keepalive row again, unchanged, on every live depth subscription.
    void keepalive(simkit::FakeGateway& gw) {
        std::lock_guard lock(mu_);
        for (const auto& s : depth_) {
            const auto& row = s.market.keepalive_row();
            gw.send(simkit::depth_l2_frame(s.req_id, row.position, row.exchange, 1,
                                                 row.bid ? 1 : 0, price_text(row.price),
                                                 fmt::format("{}", row.size)),
                    s.session);
        }
    }

    // Called on a drop, since the dropped sessions' subscriptions end with them.
    void forget_all() {
        std::lock_guard lock(mu_);
        depth_.clear();
    }

  private:
    // A live depth subscription: its session, its request id and the script whose keepalive row it
    // repeats.
    struct Sub {
        int session = 0;
        int req_id = 0;
        e2e::MarketScript market;
    };
    std::mutex mu_;
    std::vector<Sub> depth_;
};

// Runs the gateway, a WsPeer for the LULD feed and, in tunnel mode, a tunnel service aimed at the
// gateway's port; every port is printed before ready.
int run_gateway(bool tunnel) {
    GatewayMarket market;
    simkit::GatewayOptions options;
    // The gateway calls this for each request; market is declared before gw, so it outlives it.
    options.on_request = [&market](simkit::FakeGateway& gw,
                                   const simkit::RecordedRequest& r) {
        market.on_request(gw, r);
    };
    simkit::FakeGateway gw(options);
    WsPeer luld;
    std::optional<simkit::TunnelService> service;
    if (tunnel) {
        simkit::TunnelScript script;
        script.target_port = gw.port();
        service.emplace(script);
    }
    say("gateway_port {}", gw.port());
    say("luld_port {}", luld.port());
    if (service) say("tunnel_port {}", service->port());
    say("ca {}", simkit::shared_test_ca().ca_cert.string());
    say("ready");
    // Counts of start-api client ids and tunnel auth lines already printed, since both calls
    // return everything so far.
    int established = 0;
    std::size_t auth_lines = 0;
    auto next_keepalive = std::chrono::steady_clock::now() + kKeepalive;
    while (!stop_requested) {
        // A drop clears depth subscriptions and closes gateway and LULD connections alike.
        if (take_drop()) {
            market.forget_all();
            gw.drop_connections();
            luld.drop_all();
            say("dropped");
        }
        const auto ids = gw.start_api_client_ids();
        for (; established < static_cast<int>(ids.size()); ++established)
            say("start-api client_id={}", ids[established]);
        if (service) {
            const auto lines = service->auth_lines();
            for (; auth_lines < lines.size(); ++auth_lines) {
                auto j = nlohmann::json::parse(lines[auth_lines], nullptr, false);
                // A line that is not a JSON object prints ? in place of the key.
                say("tunnel-auth api_key={}", j.is_object() ? text_of(j, "api_key") : "?");
            }
        }
        luld.poll();
        // One keepalive timer for all depth subscriptions, unlike the per-connection timers of the
        // relay modes.
        if (const auto now = std::chrono::steady_clock::now(); now >= next_keepalive) {
            next_keepalive = now + kKeepalive;
            market.keepalive(gw);
        }
        std::this_thread::sleep_for(kPoll);
    }
    return 0;
}

}  // namespace

// The mode comes from the single argument; any other count or word prints usage and returns 2, and
// an exception from a mode returns 1.
int main(int argc, char** argv) {
    const std::string mode = argc == 2 ? argv[1] : "";
    std::signal(SIGINT, on_stop);
    std::signal(SIGTERM, on_stop);
    std::signal(SIGUSR1, on_drop);
    // Ignored so that a write to a closed connection fails with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        if (mode == "quic") return run_quic();
        if (mode == "ws") return run_ws();
        if (mode == "direct") return run_gateway(false);
        if (mode == "tunnel") return run_gateway(true);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "e2e-peer: %s\n", e.what());
        return 1;
    }
    std::fputs("usage: e2e-peer quic|ws|direct|tunnel\n", stderr);
    return 2;
}
