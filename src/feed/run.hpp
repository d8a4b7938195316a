#pragma once

// What every feed run does around its transport: the forwarders for the channels the
// transport hands back, in their order, the completed record, and the stop after the
// display. The transports and the display live in higher layers, so a run passes in the
// one step of theirs that falls in the middle (the LULD band feed) and the display.

#include <functional>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/shutdown.hpp"
#include "feed/channels.hpp"
#include "feed/state.hpp"
#include "market/items.hpp"

namespace tarnwick {

// The display's run loop of a feed run; `run_tui` in the program, a stand-in in tests.
using RunDisplay = std::function<Result<TuiOutcome>(FeedState)>;

// The six forwarders of a relay run, one per relay channel in their order: the status slot
// is made right before its forwarder. The record takes the relay's connected flag first,
// as the LULD forwarder reads it.
void start_relay_forwarders(RelayChannels channels, FeedState& state);

// Starts the LULD band feed of an Interactive Brokers run and hands back its channel.
using StartLuldFeed = std::function<Receiver<LuldBand>()>;

// The five forwarders of an Interactive Brokers run, in their order, with the LULD band
// feed started between the fourth and the fifth; then the record is completed with a
// status slot nobody writes and the API client's connected flag.
void start_ibkr_forwarders(IbkrChannels channels, FeedState& state,
                           const StartLuldFeed& start_luld_feed);

// Sets the signal when anybody still listens, then drops the sending end; waits for nothing.
void stop_feed(ShutdownSender shutdown_tx);

// Hands the record to the display and, when it returns, stops the run whatever it returned.
// A second later the memory the run's tasks have freed by then goes back to the kernel
// (return_free_memory), on the worker the run's tasks were placed on.
Result<TuiOutcome> display_then_stop(FeedState state, ShutdownSender shutdown_tx,
                                     const RunDisplay& display);

}  // namespace tarnwick
