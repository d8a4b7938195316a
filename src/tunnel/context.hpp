#pragma once

// What one tunnel feed run shares between its accept loop and its sessions.

#include <memory>
#include <optional>
#include <string>

#include "core/async_mutex.hpp"
#include "core/shutdown.hpp"
#include "quic/quic.hpp"

namespace tarnwick {

inline constexpr const char* TUNNEL_SERVICE = "ibkr";

// The shared tunnel connection. `connection` is read and written only while `lock` is
// held; the lock is kept across a whole connect and auth exchange, so at most one
// connect runs at a time.
struct TunnelConnectionSlot {
    AsyncMutex lock;
    std::optional<quic::Connection> connection;  // only ever an authenticated one
};

using TunnelSlotRef = std::shared_ptr<TunnelConnectionSlot>;

struct TunnelContext {
    std::string tunnel_url;
    std::string api_key;
    std::string service;
    TunnelSlotRef connection;
    ShutdownReceiver shutdown;  // the accept loop's alone
};

}  // namespace tarnwick
