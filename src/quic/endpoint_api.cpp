// Opening endpoints, connecting, and the server's accept queue.

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "quic/core.hpp"

namespace tarnwick::quic {

using detail::ConnectionCore;
using detail::ConnectionRef;
using detail::EndpointCore;

namespace {

// Builds the shared endpoint state and its socket without starting it; callers store their
// configuration and call start() afterwards. Open, non-blocking and bind chain on one error code,
// so the first failure of the three is the one reported with the address.
Result<std::shared_ptr<EndpointCore>> open_core(bool server, const UdpEndpoint& local,
                                                boost::asio::any_io_executor executor) {
    auto core = std::make_shared<EndpointCore>(std::move(executor), server);
    boost::system::error_code ec;
    core->sock.open(local.protocol(), ec);
    if (!ec) core->sock.non_blocking(true, ec);
    if (!ec) core->sock.bind(local, ec);
    if (ec)
        return fail(fmt::format("cannot bind UDP socket to {}:{}: {}", local.address().to_string(),
                                local.port(), ec.message()));
    // Reads the bound address back, so binding to port 0 yields the ephemeral port the kernel
    // chose.
    core->local = core->sock.local_endpoint(ec);
    if (ec) return fail(fmt::format("cannot read the UDP socket's address: {}", ec.message()));
    // Room for bursts of datagrams while the consumer is busy.
    core->sock.set_option(boost::asio::socket_base::receive_buffer_size(4 * 1024 * 1024), ec);
    core->sock.set_option(boost::asio::socket_base::send_buffer_size(4 * 1024 * 1024), ec);
    // Filled before any connection exists, since connect() and the server side pass these
    // callbacks to ngtcp2.
    detail::fill_callbacks(core->callbacks, server);
    gnutls_certificate_credentials_t cred = nullptr;
    if (int rv = gnutls_certificate_allocate_credentials(&cred); rv != 0)
        return fail(fmt::format("TLS credentials failed: {}", gnutls_strerror(rv)));
    // The core owns the credentials from here; a server loads its certificate into them afterwards
    // in bind().
    core->credentials.reset(cred);
    return core;
}

// A null core yields all zeros; the four counters are copied under the endpoint lock so they come
// from one moment.
UdpSendStats send_stats_of(const std::shared_ptr<EndpointCore>& core) {
    if (!core) return {};
    std::lock_guard lock(core->mu);
    return UdpSendStats{core->tx_sends, core->tx_packets, core->tx_bytes, core->tx_refused};
}

// A handle that counts as a user of the endpoint while any copy lives.
std::shared_ptr<void> user_handle(const std::shared_ptr<EndpointCore>& core, bool server) {
    // The user count rises before the handle exists, and the deleter's drop_user() balances it
    // when the last copy goes.
    core->add_user();
    // A null pointer with a custom deleter still runs the deleter when the last copy goes. For a
    // server, accepting ends and the wake is notified, so a pending accept() sees the empty queue
    // and returns "server closed".
    return std::shared_ptr<void>(nullptr, [core, server](void*) {
        std::deque<Connection> unclaimed;
        if (server) {
            std::lock_guard lock(core->mu);
            core->accepting = false;
            unclaimed.swap(core->accept_queue);
            core->accept_wake->notify();
        }
        unclaimed.clear();  // outside the lock: releasing a connection locks it
        core->drop_user();
    });
}

}  // namespace

// Runs on a new strand of the runtime's workers.
Result<Endpoint> Endpoint::open(ClientConfig config, UdpEndpoint local) {
    return open(std::move(config), local, make_worker_strand());
}

Result<Endpoint> Endpoint::open(ClientConfig config, UdpEndpoint local,
                                boost::asio::any_io_executor executor) {
    // Checked before open_core, so a config without a verifier never binds a socket.
    if (!config.verifier) return fail("QUIC client configuration has no certificate verifier");
    auto core = open_core(false, local, std::move(executor));
    if (!core) return fail(std::move(core.error()));
    (*core)->client_config = std::move(config);
    (*core)->start();
    Endpoint ep;
    ep.core_ = *core;
    ep.handle_ = user_handle(*core, false);
    return ep;
}

Result<Connection> Endpoint::connect(UdpEndpoint remote, std::string server_name) {
    if (!core_) return fail("no endpoint");
    EndpointCore& ep = *core_;
    if (remote.protocol() != ep.local.protocol())
        return fail(fmt::format("invalid remote address: {} does not fit the endpoint's {} socket",
                                remote.address().to_string(),
                                ep.local.address().is_v4() ? "IPv4" : "IPv6"));
    if (remote.port() == 0 || remote.address().is_unspecified())
        return fail(fmt::format("invalid remote address: {}:{}", remote.address().to_string(),
                                remote.port()));
    std::shared_ptr<ConnectionCore> c;
    {
        // The new connection is built and registered under the endpoint lock. A failure before the
        // push_back leaves nothing in the endpoint's lists, and `c` is freed on return.
        std::lock_guard lock(ep.mu);
        if (ep.stopped) return fail("endpoint stopped");
        c = std::make_shared<ConnectionCore>();
        c->ep = &ep;
        c->remote = remote;
        c->server_name = std::move(server_name);
        c->ever_referenced = true;
        ngtcp2_sockaddr_union la, ra;
        ngtcp2_socklen llen = 0, rlen = 0;
        detail::to_ngtcp2_addr(ep.local, la, llen);
        detail::to_ngtcp2_addr(remote, ra, rlen);
        ngtcp2_path_storage_init(&c->ps, &la.sa, llen, &ra.sa, rlen, nullptr);
        // Both connection ids are random and CID_LEN bytes long; dcid addresses the server's first
        // packets, and scid is this side's own id.
        ngtcp2_cid dcid, scid;
        dcid.datalen = detail::CID_LEN;
        scid.datalen = detail::CID_LEN;
        detail::random_bytes(dcid.data, dcid.datalen);
        detail::random_bytes(scid.data, scid.datalen);
        ngtcp2_settings settings;
        detail::set_settings(settings, ep.client_config.transport);
        c->started_at = settings.initial_ts;
        ngtcp2_transport_params params;
        detail::set_transport_params(params, ep.client_config.transport);
        ngtcp2_conn* raw = nullptr;
        // The ConnectionCore pointer is passed as ngtcp2's user data so the callbacks can find it;
        // `c->conn` takes ownership on success.
        int rv = ngtcp2_conn_client_new(&raw, &dcid, &scid, &c->ps.path, NGTCP2_PROTO_VER_V1,
                                        &ep.callbacks, &settings, &params, nullptr, c.get());
        if (rv != 0) return fail(fmt::format("cannot create connection: {}", ngtcp2_strerror(rv)));
        c->conn.reset(raw);
        if (auto tls = detail::setup_client_tls(*c, ep.client_config, ep.credentials.get()); !tls)
            return fail(std::move(tls.error()));
        ep.conns.push_back(c);
        // Registering scid lets the driver route incoming packets carrying that id to this
        // connection.
        ep.register_cid(*c, scid.data, scid.datalen);
    }
    // The ref holds core_, so the connection keeps its endpoint alive.
    Connection conn = detail::make_connection(std::make_shared<ConnectionRef>(core_, c));
    // Called after the lock is released.
    ep.kick();  // sends the Initial packet
    return conn;
}

UdpEndpoint Endpoint::local_address() const {
    return core_ ? core_->local : UdpEndpoint{};
}

UdpSendStats Endpoint::send_stats() const {
    return send_stats_of(core_);
}

int Endpoint::native_socket() const {
    return core_ ? core_->sock.native_handle() : -1;
}

Result<Server> Server::bind(ServerConfig config, UdpEndpoint local) {
    return bind(std::move(config), local, make_worker_strand());
}

Result<Server> Server::bind(ServerConfig config, UdpEndpoint local,
                            boost::asio::any_io_executor executor) {
    // The core is dropped unstarted if the certificate or key file fails to load.
    auto core = open_core(true, local, std::move(executor));
    if (!core) return fail(std::move(core.error()));
    int rv = gnutls_certificate_set_x509_key_file(
        (*core)->credentials.get(), config.certificate_file.c_str(),
        config.private_key_file.c_str(), GNUTLS_X509_FMT_PEM);
    if (rv < 0)
        return fail(fmt::format("cannot load server certificate {}: {}", config.certificate_file,
                                gnutls_strerror(rv)));
    (*core)->server_config = std::move(config);
    (*core)->start();
    Server s;
    s.core_ = *core;
    // With server set, dropping the last Server copy also stops accepting and releases the
    // unclaimed connections.
    s.handle_ = user_handle(*core, true);
    return s;
}

boost::asio::awaitable<Result<Connection>> Server::accept() {
    // The copy keeps the core alive across suspensions even if this Server is destroyed meanwhile.
    auto core = core_;
    if (!core) co_return fail("no server");
    for (;;) {
        detail::WakePtr wake;
        {
            std::lock_guard lock(core->mu);
            // The queue is checked before the accepting flag, so a ready connection is returned in
            // preference to the closed error.
            if (!core->accept_queue.empty()) {
                Connection c = std::move(core->accept_queue.front());
                core->accept_queue.pop_front();
                co_return c;
            }
            if (!core->accepting || core->stopped) co_return fail("server closed");
            // The wake is taken under the lock but awaited outside it. Any wake-up just loops to
            // re-check, so a spurious one is harmless.
            wake = core->accept_wake;
        }
        co_await wake->wait();
    }
}

void Server::stop_accepting() {
    if (!core_) return;
    // Declared outside the locked scope, so the taken connections are destroyed after the lock is
    // released, because releasing a connection takes its own lock.
    std::deque<Connection> unclaimed;
    {
        std::lock_guard lock(core_->mu);
        core_->accepting = false;
        unclaimed.swap(core_->accept_queue);
        core_->accept_wake->notify();
    }
}

void Server::close_all(std::uint64_t code, std::string_view reason) {
    if (!core_) return;
    {
        std::lock_guard lock(core_->mu);
        for (auto& c : core_->conns) {
            // Connections already closed or already asked to close keep their first code and
            // reason.
            if (c->closed || c->close_requested) continue;
            c->close_requested = true;
            c->close_code = code;
            c->close_text.assign(reason);
        }
    }
    // Only marks connections under the lock; the kick, made after the lock is released, makes the
    // driver send the closes.
    core_->kick();
}

UdpEndpoint Server::local_address() const {
    return core_ ? core_->local : UdpEndpoint{};
}

UdpSendStats Server::send_stats() const {
    return send_stats_of(core_);
}

int Server::native_socket() const {
    return core_ ? core_->sock.native_handle() : -1;
}

}  // namespace tarnwick::quic
