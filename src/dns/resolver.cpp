#include "dns/resolver.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/signal_mask.hpp"

namespace tarnwick {

namespace asio = boost::asio;

namespace {

// The lookups in flight and who waits for them. Never destroyed: a detached lookup thread
// may still finish after the program's static objects are gone.
struct Flight;
struct Registry {
    std::mutex mutex;
    std::vector<std::shared_ptr<Flight>> flights;  // oldest first; one per lookup thread
    LookupFunction lookup_function;                // empty: the system's
    // Counts replacements of the lookup function: a query is joined only where the same
    // function answers it.
    std::uint64_t function_generation = 0;
};

Registry& registry() {
    static Registry* const instance = new Registry;
    return *instance;
}

LookupFunction current_lookup_function() {
    std::lock_guard lock(registry().mutex);
    return registry().lookup_function;
}

LookupAnswer failed_answer(int status, int system_error = 0) {
    LookupAnswer answer;
    answer.status = status;
    answer.system_error = system_error;
    return answer;
}

LookupAnswer getaddrinfo_answer(const LookupQuery& query, int extra_flags) {
    addrinfo hints{};
    hints.ai_flags = extra_flags;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = query.socket_type;
    hints.ai_protocol = query.protocol;
    // getaddrinfo would read only the text before a NUL, while the caller keeps the whole
    // name (the certificate check sees it): such a name names no host.
    if (query.host && query.host->find('\0') != std::string::npos) return failed_answer(EAI_NONAME);
    addrinfo* list = nullptr;
    errno = 0;
    const int status = ::getaddrinfo(query.host ? query.host->c_str() : nullptr,
                                     query.service.c_str(), &hints, &list);
    if (status != 0) return failed_answer(status, status == EAI_SYSTEM ? errno : 0);
    LookupAnswer answer;
    for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in v4{};
            std::memcpy(&v4, entry->ai_addr, sizeof v4);
            asio::ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), &v4.sin_addr, bytes.size());
            answer.addresses.push_back({asio::ip::address_v4(bytes), ntohs(v4.sin_port)});
        } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
            sockaddr_in6 v6{};
            std::memcpy(&v6, entry->ai_addr, sizeof v6);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
            answer.addresses.push_back(
                {asio::ip::address_v6(bytes, v6.sin6_scope_id), ntohs(v6.sin6_port)});
        }
    }
    ::freeaddrinfo(list);
    return answer;
}

// An address literal (or no host) is answered without a thread; a name is not.
std::optional<LookupAnswer> literal_answer(const LookupQuery& query) {
    // Nor is a name with a NUL, which names no host.
    if (query.host && query.host->find('\0') != std::string::npos) return failed_answer(EAI_NONAME);
    LookupAnswer answer = getaddrinfo_answer(query, AI_NUMERICHOST);
    if (answer.status == EAI_NONAME && query.host) return std::nullopt;
    return answer;
}

// One PendingLookup's share of a flight, guarded by the registry's mutex. The flight's
// thread stores the answer and closes `write_fd`; the waiter sees its end of the pipe turn
// readable.
struct Waiter {
    std::optional<LookupAnswer> answer;
    int write_fd = -1;

    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter() {
        if (write_fd >= 0) ::close(write_fd);
    }
};

// One query on its own thread, with whoever waits for its answer now.
struct Flight {
    LookupQuery query;
    std::uint64_t function_generation = 0;
    std::vector<std::shared_ptr<Waiter>> waiters;
};

// The flights of one query, as a new waiter of it finds them.
struct QueryFlights {
    std::shared_ptr<Flight> waited;  // one that someone waits for
    std::shared_ptr<Flight> newest;
    std::size_t count = 0;
};

// Called with the registry's mutex held.
QueryFlights flights_of(const Registry& r, const LookupQuery& query) {
    QueryFlights found;
    for (const auto& flight : r.flights) {
        if (flight->function_generation != r.function_generation || !(flight->query == query))
            continue;
        if (!flight->waiters.empty()) found.waited = flight;
        found.newest = flight;
        ++found.count;
    }
    return found;
}

std::size_t waited_flights(const Registry& r) {
    std::size_t waited = 0;
    for (const auto& flight : r.flights)
        if (!flight->waiters.empty()) ++waited;
    return waited;
}

void run_flight(std::shared_ptr<Flight> flight, LookupFunction lookup) noexcept {
    LookupAnswer answer;
    try {
        answer = lookup ? lookup(flight->query) : system_lookup(flight->query);
    } catch (...) {
        answer = failed_answer(EAI_MEMORY);
    }
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase(r.flights, flight);
    for (const auto& waiter : flight->waiters) {
        try {
            waiter->answer = answer;
        } catch (...) {
            waiter->answer = failed_answer(EAI_MEMORY);
        }
        // A pipe's close never blocks.
        if (const int fd = std::exchange(waiter->write_fd, -1); fd >= 0) ::close(fd);
    }
    flight->waiters.clear();
}

class LookupCategory final : public boost::system::error_category {
  public:
    const char* name() const noexcept override { return "tarnwick.lookup"; }
    std::string message(int value) const override {
        if (value == static_cast<int>(LookupError::too_many_pending))
            return "too many name lookups still pending";
        return "name lookup error";
    }
};

}  // namespace

const boost::system::error_category& lookup_category() {
    static const LookupCategory category;
    return category;
}

std::string lookup_error_text(const LookupAnswer& answer) {
    if (answer.too_many_pending)
        return lookup_category().message(static_cast<int>(LookupError::too_many_pending));
    if (answer.status == EAI_SYSTEM) return std::strerror(answer.system_error);
    return ::gai_strerror(answer.status);
}

boost::system::error_code lookup_error_code(const LookupAnswer& answer) {
    if (answer.too_many_pending)
        return {static_cast<int>(LookupError::too_many_pending), lookup_category()};
    // The mapping Boost.Asio's resolver applies, so that its error texts stay.
    switch (answer.status) {
        case 0:
            return {};
        case EAI_AGAIN:
            return asio::error::host_not_found_try_again;
        case EAI_BADFLAGS:
            return asio::error::invalid_argument;
        case EAI_FAIL:
            return asio::error::no_recovery;
        case EAI_FAMILY:
            return asio::error::address_family_not_supported;
        case EAI_MEMORY:
            return asio::error::no_memory;
        case EAI_NONAME:
        case EAI_ADDRFAMILY:
        case EAI_NODATA:
            return asio::error::host_not_found;
        case EAI_SERVICE:
            return asio::error::service_not_found;
        case EAI_SOCKTYPE:
            return asio::error::socket_type_not_supported;
        default:
            return {answer.system_error, asio::error::get_system_category()};
    }
}

LookupAnswer system_lookup(const LookupQuery& query) {
    return getaddrinfo_answer(query, 0);
}

ScopedLookupFunction::ScopedLookupFunction(LookupFunction lookup) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    previous_ = std::exchange(r.lookup_function, std::move(lookup));
    ++r.function_generation;
}

ScopedLookupFunction::~ScopedLookupFunction() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.lookup_function = std::move(previous_);
    ++r.function_generation;
}

LookupAnswer lookup_blocking(const LookupQuery& query) {
    if (auto literal = literal_answer(query)) return std::move(*literal);
    LookupFunction lookup = current_lookup_function();
    return lookup ? lookup(query) : system_lookup(query);
}

std::size_t outstanding_lookups() {
    std::lock_guard lock(registry().mutex);
    return registry().flights.size();
}

std::size_t waited_lookups() {
    std::lock_guard lock(registry().mutex);
    return waited_flights(registry());
}

struct PendingLookup::Impl {
    std::shared_ptr<Waiter> waiter;  // none when answered without a thread
    std::shared_ptr<Flight> flight;  // none once this waiter has left it
    std::optional<asio::posix::stream_descriptor> read_end;
    std::optional<LookupAnswer> early;  // answered without a thread
    bool cancelled = false;
    bool taken = false;

    // Ends this waiter's share in the flight: its answer, when it comes, is not stored here.
    void leave() noexcept {
        if (!flight) return;
        std::lock_guard lock(registry().mutex);
        std::erase(flight->waiters, waiter);
        flight.reset();
    }
};

PendingLookup::PendingLookup(asio::any_io_executor executor, LookupQuery query)
    : impl_(std::make_unique<Impl>()) {
    if (auto literal = literal_answer(query)) {
        impl_->early = std::move(*literal);
        return;
    }
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        impl_->early = failed_answer(EAI_SYSTEM, errno);
        return;
    }
    auto waiter = std::make_shared<Waiter>();
    waiter->write_fd = fds[1];
    try {
        impl_->read_end.emplace(executor, fds[0]);
    } catch (const boost::system::system_error& e) {
        ::close(fds[0]);
        impl_->early = failed_answer(EAI_SYSTEM, e.code().value());
        return;
    }

    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const QueryFlights found = flights_of(r, query);
    const bool room =
        waited_flights(r) < MAX_OUTSTANDING_LOOKUPS && r.flights.size() < kMaxLookupThreads;
    std::shared_ptr<Flight> join = found.waited;
    if (!join && (!room || found.count >= kMaxThreadsPerQuery)) join = found.newest;
    if (join) {
        join->waiters.push_back(waiter);
        impl_->waiter = std::move(waiter);
        impl_->flight = std::move(join);
        return;
    }
    if (!room) {
        impl_->read_end.reset();
        impl_->early = failed_answer(EAI_AGAIN);
        impl_->early->too_many_pending = true;
        return;
    }
    auto flight = std::make_shared<Flight>();
    flight->query = std::move(query);
    flight->function_generation = r.function_generation;
    flight->waiters.push_back(waiter);
    r.flights.push_back(flight);
    // The lookup thread takes no signal: one that the display handles must land on the
    // main thread, wherever the lookup was started from. It waits for this mutex before it
    // touches the registry.
    const auto blocked = ScopedSignalMask::all();
    try {
        std::thread(run_flight, flight, r.lookup_function).detach();
    } catch (const std::system_error& e) {
        r.flights.pop_back();
        impl_->read_end.reset();
        impl_->early = failed_answer(EAI_SYSTEM, e.code().value());
        return;
    }
    impl_->waiter = std::move(waiter);
    impl_->flight = std::move(flight);
}

PendingLookup::~PendingLookup() {
    // Closing the read end first: the thread's late close of the write end reaches no one.
    impl_->read_end.reset();
    impl_->leave();
}

std::optional<LookupAnswer> PendingLookup::try_take() {
    if (impl_->taken || impl_->cancelled) return std::nullopt;
    std::optional<LookupAnswer> answer;
    if (impl_->early) {
        answer = std::exchange(impl_->early, std::nullopt);
    } else if (impl_->waiter) {
        std::lock_guard lock(registry().mutex);
        answer = std::exchange(impl_->waiter->answer, std::nullopt);
    }
    if (answer) impl_->taken = true;
    return answer;
}

asio::awaitable<void> PendingLookup::ready() {
    if (impl_->taken || impl_->cancelled || impl_->early || !impl_->read_end) co_return;
    {
        std::lock_guard lock(registry().mutex);
        if (impl_->waiter->answer) co_return;
    }
    auto [ec] = co_await impl_->read_end->async_wait(asio::posix::descriptor_base::wait_read,
                                                     asio::as_tuple(asio::use_awaitable));
    (void)ec;
}

asio::awaitable<std::optional<LookupAnswer>> PendingLookup::answer() {
    for (;;) {
        if (auto answer = try_take()) co_return answer;
        if (impl_->taken || impl_->cancelled) co_return std::nullopt;
        co_await ready();
    }
}

void PendingLookup::cancel() {
    if (impl_->cancelled) return;
    impl_->cancelled = true;
    impl_->leave();
    if (impl_->read_end) {
        boost::system::error_code ignored;
        impl_->read_end->cancel(ignored);
    }
}

asio::awaitable<std::optional<LookupAnswer>> lookup_unless_shutdown(LookupQuery query,
                                                                    ShutdownReceiver& shutdown) {
    using namespace asio::experimental::awaitable_operators;
    if (shutdown.is_shutdown()) co_return std::nullopt;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    PendingLookup lookup(executor, std::move(query));
    // Both waits consume nothing: the signal and the answer are examined again here.
    for (;;) {
        if (shutdown.is_shutdown()) {
            lookup.cancel();
            co_return std::nullopt;
        }
        if (auto answer = lookup.try_take()) co_return answer;
        co_await (shutdown.changed() || lookup.ready());
    }
}

}  // namespace tarnwick
