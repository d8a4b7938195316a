#include "app/startup.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/feed_loop.hpp"
#include "config/cli_args.hpp"
#include "config/logging_setup.hpp"
#include "config/settings.hpp"
#include "core/allocator.hpp"
#include "core/runtime.hpp"
#include "core/signal_mask.hpp"
#include "core/upper.hpp"
#include "feed/transport.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "relay/url_redact.hpp"
#include "term/signals.hpp"
#include "tui/tui.hpp"

namespace tarnwick {

namespace {

// A failed write to a closed or full standard stream is ignored.
void write_all(std::FILE* stream, std::string_view text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// A reader that went away (SIGPIPE) or a file-size limit reached (SIGXFSZ) must not kill
// the process with the console left raw: the write fails with EPIPE or EFBIG instead and
// is handled as the I/O error it is. Set first, before any thread can write.
void ignore_write_signals() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

// Builds the runtime with the display's main-thread signals held back, so its threads
// never take them and they all land on the main thread, which runs the display.
Result<std::unique_ptr<Runtime>> build_runtime_off_display_signals() {
    const ScopedSignalMask held(term::kMainThreadSignals);
    return Runtime::build();
}

// "text: cause: cause ..." for the one-line report of a fatal stop.
std::string fatal_report(const Error& error) {
    std::string out = "fatal error: ";
    bool first = true;
    for (const auto& message : error.chain()) {
        if (!first) out.append(": ");
        out.append(message);
        first = false;
    }
    out.push_back('\n');
    return out;
}

void emit_mode_line(const std::string& protocol, const Args& args, const std::string& remote,
                    const std::string& quic_url, const std::string& tunnel_quic_url) {
    switch (feed_transport(protocol)) {
        case FeedTransport::QuicRelay:
            emit_quic_mode_event(quic_url);
            return;
        case FeedTransport::QuicTunnel:
            emit_tunnel_mode_event(tunnel_quic_url, args.tunnel_ibkr_host.value_or("(not set)"));
            return;
        case FeedTransport::Direct:
            emit_direct_mode_event(args.host.value_or(DEFAULT_IBKR_HOST),
                                   args.port.value_or(DEFAULT_IBKR_PORT), args.client_id);
            return;
        case FeedTransport::WebSocketRelay:
            emit_ws_mode_event(remote);
            return;
    }
}

}  // namespace

void emit_direct_mode_event(const std::string& host, std::uint16_t port, std::int32_t client_id) {
    TW_INFO(log_target::kApp, "Direct IBKR mode: {}:{} (client_id={})", host, port, client_id);
}

void emit_quic_mode_event(const std::string& url) {
    TW_INFO(log_target::kApp, "QUIC relay mode: {}", redact_api_key(url));
}

void emit_tunnel_mode_event(const std::string& url, const std::string& backend_host) {
    TW_INFO(log_target::kApp, "QUIC tunnel mode: {} -> {}", redact_api_key(url), backend_host);
}

void emit_ws_mode_event(const std::string& url) {
    TW_INFO(log_target::kApp, "WebSocket relay mode: {}", redact_api_key(url));
}

boost::asio::awaitable<Result<void>> async_main(int argc, const char* const* argv,
                                                std::optional<EarlyExit>* early) {
    // Options: help, version and usage errors end here, before any file is read or written
    // and before the log exists.
    auto parsed = parse_args(argc, argv);
    if (auto* exit = std::get_if<ParseExit>(&parsed)) {
        write_all(exit->status == 0 ? stdout : stderr, exit->output);
        *early = EarlyExit{exit->status, {}};
        co_return Result<void>{};
    }
    Args args = std::move(std::get<Args>(parsed));

    // Settings file: a value present in it wins over the command line. Reading it cannot
    // fail; whatever goes wrong leaves the options as they were.
    apply_saved_settings(load_saved_settings(), args);

    // Symbol: only the command line supplies one (the settings file has none). It runs in
    // capitals, untrimmed; checked before logging, so a missing one leaves the log untouched.
    if (!args.symbol) co_return fail("Symbol is required. Usage: tarnwick-tui ABAT");
    std::string symbol = to_upper_full(*args.symbol);

    // Logging: creates or empties the log file and installs the logger. A logger that cannot
    // be installed is a fatal stop; a log file that cannot be opened or a bad level an error.
    if (auto logging = init_logging(args); !logging) {
        if (logging.error().fatal) {
            *early = EarlyExit{101, fatal_report(logging.error().error)};
            co_return Result<void>{};
        }
        co_return std::unexpected(std::move(logging.error().error));
    }

    // Mode line: the URL texts and the effective protocol of the first run (a settings reload
    // works out new ones) choose the transport, which is logged here once, as the new log's
    // first line; later runs (another symbol, reloaded settings) log none.
    std::string remote = args.remote;
    std::string quic_url = args.quic_url;
    std::string tunnel_quic_url = args.tunnel_quic_url;
    std::string protocol = effective_protocol(args);
    emit_mode_line(protocol, args, remote, quic_url, tunnel_quic_url);

    // Feed loop: runs until the user quits or an error ends the program.
    Result<void> result = co_await run_feed_loop(
        std::move(args), std::move(symbol), std::move(protocol), std::move(remote),
        std::move(quic_url), std::move(tunnel_quic_url), RunDisplay(&run_tui));
    co_return result;
}

int run_program(int argc, const char* const* argv) {
    ignore_write_signals();
    tune_allocator();
    auto runtime = build_runtime_off_display_signals();
    if (!runtime) {
        write_all(stderr, fatal_report(runtime.error()));
        return 101;
    }

    boost::asio::io_context& main = (*runtime)->main_context();
    std::optional<EarlyExit> early;
    Result<void> result;
    boost::asio::co_spawn(main, async_main(argc, argv, &early),
                          [&](std::exception_ptr error, Result<void> outcome) {
                              if (error) {
                                  try {
                                      std::rethrow_exception(error);
                                  } catch (const std::exception& e) {
                                      outcome = fail(e.what());
                                  } catch (...) {
                                      outcome = fail("unknown exception");
                                  }
                              }
                              result = std::move(outcome);
                              // Work left on the main context belongs to stopped runs.
                              main.stop();
                          });
    main.run();

    // Tasks still alive are dropped unresumed; the worker threads end and are joined.
    (*runtime)->shutdown();
    runtime->reset();

    if (early) {
        write_all(stderr, early->report);
        return early->status;
    }
    if (!result) {
        // A report that cannot even be built (no memory) is dropped; the status still tells.
        try {
            write_all(stderr, format_error_report(result.error()));
        } catch (...) {
        }
        return 1;
    }
    return 0;
}

}  // namespace tarnwick
