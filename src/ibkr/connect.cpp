#include <fmt/format.h>

#include "ibkr/ibkr.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace tarnwick {

std::string ibkr_address(const Args& args) {
    // The host goes in unchanged: an IPv6 host gets no brackets.
    return fmt::format("{}:{}", args.host.value_or(DEFAULT_IBKR_HOST),
                       args.port.value_or(DEFAULT_IBKR_PORT));
}

bool is_client_id_in_use_error(std::string_view text) {
    return text.find("326") != std::string_view::npos ||
           text.find("already in use") != std::string_view::npos ||
           text.find("early eof") != std::string_view::npos;
}

boost::asio::awaitable<Result<tws::ClientHandle>> connect_ibkr_with_retry(
    std::string address, std::int32_t client_id, tws::LocalPortHook on_local_port) {
    Error last;
    for (int k = 0; k < CLIENT_ID_ATTEMPTS; ++k) {
        // Wraps like the platform's integer would rather than overflowing.
        auto c = static_cast<std::int32_t>(static_cast<std::uint32_t>(client_id) +
                                           static_cast<std::uint32_t>(k));
        std::string suffix = k == 0 ? std::string() : fmt::format(", retry {}/10", k + 1);
        TW_INFO(log_target::kIbkr, "Connecting to IBKR at {} (client_id={}{})", address, c, suffix);
        auto client = co_await tws::Client::connect_explained(address, c, on_local_port);
        if (client) {
            if (k == 0)
                TW_INFO(log_target::kIbkr, "Connected to IBKR at {}", address);
            else
                TW_WARN(log_target::kIbkr,
                        "Connected with alternate client_id={} (original {} was in use)", c,
                        client_id);
            co_return std::move(*client);
        }
        // Only the gateway's own words count: the address or a system text in the
        // error (a port such as 47326) must not pass for an id in use.
        if (is_client_id_in_use_error(client.error().gateway_text) && k < CLIENT_ID_ATTEMPTS - 1) {
            auto next = static_cast<std::int32_t>(static_cast<std::uint32_t>(c) + 1u);
            TW_WARN(log_target::kIbkr, "Client ID {} in use, trying {}", c, next);
            continue;
        }
        last = std::move(client.error().error);
        break;
    }
    co_return std::unexpected(std::move(last));
}

}  // namespace tarnwick
