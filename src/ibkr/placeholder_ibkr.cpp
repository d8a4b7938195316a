// Placeholder: the Interactive Brokers feed is not part of this build yet.

#include "ibkr/ibkr_client.hpp"

namespace tarnwick {

boost::asio::awaitable<Result<IbkrChannels>> connect_ibkr_and_subscribe(std::string, Args,
                                                                       ShutdownReceiver) {
    co_return fail("Direct IBKR mode is not available in this build");
}

}  // namespace tarnwick
