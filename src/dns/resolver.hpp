#pragma once

// Host-name lookups that never hold a worker. The system resolver (getaddrinfo, with
// /etc/hosts and nsswitch) blocks for as long as a silent name server makes it, so a
// name is looked up on a thread of its own: detached, never joined, so neither a feed
// run nor the program's exit waits for it. The waiter parks on a pipe whose far end the
// lookup thread closes when it has the answer; the pipe's near end belongs to the
// waiter's io_context, so a waiter that is cancelled or torn down leaves nothing behind
// for the late answer to touch but the shared state it owns. An address literal is
// answered at once, on the calling thread.
//
// A thread cannot be ended: glibc's resolver waits without a time limit for a TCP answer
// that never comes, and takes up its read again after a signal. So a name already being
// looked up is not asked again and again: a lookup joins the one in flight and gets its
// answer, and a lookup that nobody waits for any longer holds no slot.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include "core/shutdown.hpp"

namespace tarnwick {

// The bounds on lookup threads. A lookup starts a thread only while fewer than
// MAX_OUTSTANDING_LOOKUPS queries are waited for and fewer than kMaxLookupThreads threads
// are alive in all, those that nobody waits for any longer included; beyond them it fails
// at once, with too_many_pending. A query already in flight is joined instead: while
// someone waits for it, always; else a fresh thread asks again (a name server that has
// come back answers a new question, though maybe never the old one) until
// kMaxThreadsPerQuery ask for that query, then the newest is joined. So any number of runs
// asking for one hung name cost at most kMaxThreadsPerQuery threads.
inline constexpr std::size_t MAX_OUTSTANDING_LOOKUPS = 16;
inline constexpr std::size_t kMaxLookupThreads = 64;
inline constexpr std::size_t kMaxThreadsPerQuery = 4;

struct LookupQuery {
    std::optional<std::string> host;  // none: getaddrinfo's null host (the loopback addresses)
    std::string service;              // the port, in decimal
    int socket_type = 0;              // the hints' ai_socktype
    int protocol = 0;                 // the hints' ai_protocol

    friend bool operator==(const LookupQuery&, const LookupQuery&) = default;
};

struct LookupAddress {
    boost::asio::ip::address address;
    std::uint16_t port = 0;
};

// What getaddrinfo answered.
struct LookupAnswer {
    int status = 0;                        // its return value: 0, or an EAI_ code
    int system_error = 0;                  // errno, when status is EAI_SYSTEM
    std::vector<LookupAddress> addresses;  // the IPv4 and IPv6 entries, in its order
    // getaddrinfo was not asked: too many lookups are still pending (status EAI_AGAIN).
    bool too_many_pending = false;
};

// Why a lookup failed without asking the system resolver.
enum class LookupError { too_many_pending = 1 };
const boost::system::error_category& lookup_category();

// getaddrinfo's own text for a failed answer (gai_strerror, or strerror for EAI_SYSTEM);
// "too many name lookups still pending" when it was not asked.
std::string lookup_error_text(const LookupAnswer& answer);
// The error Boost.Asio's resolver reports for the same answer, with its texts; one of
// lookup_category() when getaddrinfo was not asked.
boost::system::error_code lookup_error_code(const LookupAnswer& answer);

// The blocking lookup a lookup thread runs: the system's, unless a test replaced it.
using LookupFunction = std::function<LookupAnswer(const LookupQuery&)>;
LookupAnswer system_lookup(const LookupQuery& query);

// Replaces the blocking lookup while it lives (tests: a name server that never answers).
class ScopedLookupFunction {
  public:
    explicit ScopedLookupFunction(LookupFunction lookup);
    ~ScopedLookupFunction();
    ScopedLookupFunction(const ScopedLookupFunction&) = delete;
    ScopedLookupFunction& operator=(const ScopedLookupFunction&) = delete;

  private:
    LookupFunction previous_;
};

// The answer on the calling thread, blocking it while a name is looked up. Only for
// threads that are not workers.
LookupAnswer lookup_blocking(const LookupQuery& query);

// Lookup threads currently alive.
std::size_t outstanding_lookups();
// Queries in flight that someone still waits for: the slots in use.
std::size_t waited_lookups();

// One waiter of a lookup. Its methods are called from the executor it was started on;
// dropping or cancelling it leaves the lookup, whose answer is then not handed to it.
class PendingLookup {
  public:
    PendingLookup(boost::asio::any_io_executor executor, LookupQuery query);
    ~PendingLookup();
    PendingLookup(const PendingLookup&) = delete;
    PendingLookup& operator=(const PendingLookup&) = delete;

    // Waits for the answer; none when cancel() came first.
    boost::asio::awaitable<std::optional<LookupAnswer>> answer();
    // Waits until the answer is there or the lookup was cancelled, consuming nothing:
    // fit to race against other non-consuming waits.
    boost::asio::awaitable<void> ready();
    // The answer when it has come, without waiting.
    std::optional<LookupAnswer> try_take();
    // Ends a wait at once; the answer, when it comes, is dropped.
    void cancel();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The answer, or none when the signal reads true or has lost its sender before the answer
// came; the signal is looked at first on every wake.
boost::asio::awaitable<std::optional<LookupAnswer>> lookup_unless_shutdown(
    LookupQuery query, ShutdownReceiver& shutdown);

}  // namespace tarnwick
