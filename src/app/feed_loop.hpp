#pragma once

// The feed loop: one feed run at a time, each building its feed state, starting its
// transport and forwarders, handing the console to the display and stopping on return.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/args.hpp"
#include "core/error.hpp"
#include "feed/run.hpp"
#include "feed/state.hpp"

namespace tarnwick {

// What the loop keeps from one run to the next.
struct FeedLoopState {
    Args args;
    std::string symbol;
    std::string protocol;  // the effective protocol, as given: it is logged as it stands
    std::string remote;
    std::string quic_url;
    std::string tunnel_quic_url;
};

// Runs feed runs until the display quits (success) or a run fails (that error).
boost::asio::awaitable<Result<void>> run_feed_loop(Args args, std::string symbol,
                                                   std::string protocol, std::string remote,
                                                   std::string quic_url,
                                                   std::string tunnel_quic_url, RunDisplay display);

Result<TuiOutcome> run_quic_feed(std::string url, std::string symbol, const Args& args,
                                 const RunDisplay& display);
Result<TuiOutcome> run_ws_feed(std::string url, std::string symbol, const Args& args,
                               const RunDisplay& display);
boost::asio::awaitable<Result<TuiOutcome>> run_direct_feed(std::string symbol, Args args,
                                                           RunDisplay display);

// Reads the settings file again over the options and takes fresh URL copies and protocol.
void reload_settings(FeedLoopState& loop);

// "direct" when --direct is set, else the --protocol value.
[[nodiscard]] std::string effective_protocol(const Args& args);

}  // namespace tarnwick
