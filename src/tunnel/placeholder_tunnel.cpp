// Placeholder: the QUIC tunnel is not part of this build yet.

#include "tunnel/tunnel.hpp"

namespace tarnwick {

boost::asio::awaitable<Result<TuiOutcome>> run_quic_tunnel_session(std::string, std::string, Args) {
    co_return fail("QUIC tunnel mode is not available in this build");
}

}  // namespace tarnwick
