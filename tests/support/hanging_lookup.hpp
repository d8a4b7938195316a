#pragma once

// A name server that never answers, for tests: while a `HangingLookup` lives, every lookup
// of a name ending in its suffix (".hang.test" unless told) is held until `open()`, then
// answered with its address (192.0.2.1 unless told) and the query's port; other names go
// to the system's resolver. The held state is shared with the lookup threads, so a thread
// that outlives the test's objects still finds it.

#include <sys/socket.h>

#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "dns/resolver.hpp"
#include "support/eventually.hpp"

namespace tarnwick::test {

class HangingLookup {
  public:
    explicit HangingLookup(std::string suffix = ".hang.test", std::string address = "192.0.2.1")
        : scoped_(lookup_of(gate_, std::move(suffix), boost::asio::ip::make_address(address))) {}
    // Lets the held threads finish, so that none outlives the test by much.
    ~HangingLookup() {
        open();
        (void)eventually([] { return outstanding_lookups() == 0; });
    }
    HangingLookup(const HangingLookup&) = delete;
    HangingLookup& operator=(const HangingLookup&) = delete;

    // The name server answers again: the held lookups and every later one.
    void open() {
        std::lock_guard lock(gate_->mutex);
        gate_->opened = true;
        gate_->opened_cv.notify_all();
    }
    // Lookups of a hanging name begun so far.
    int entered() const {
        std::lock_guard lock(gate_->mutex);
        return gate_->entered;
    }

  private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened_cv;
        bool opened = false;
        int entered = 0;
    };

    static LookupFunction lookup_of(std::shared_ptr<Gate> gate, std::string suffix,
                                    boost::asio::ip::address address) {
        return [gate, suffix, address](const LookupQuery& query) {
            if (!query.host || !query.host->ends_with(suffix)) return system_lookup(query);
            std::unique_lock lock(gate->mutex);
            ++gate->entered;
            gate->opened_cv.wait(lock, [&] { return gate->opened; });
            std::uint16_t port = 0;
            const std::string& service = query.service;
            std::from_chars(service.data(), service.data() + service.size(), port);
            LookupAnswer answer;
            answer.addresses.push_back({address, port});
            return answer;
        };
    }

    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    ScopedLookupFunction scoped_;
};

// Every lookup slot taken by a waiter of its own held name ("slot-N" and the suffix), on
// an io_context of its own; the waiters leave when this goes.
class HeldSlots {
  public:
    explicit HeldSlots(const HangingLookup& hang, const std::string& suffix = ".hang.test") {
        const int before = hang.entered();
        for (std::size_t i = 0; i < MAX_OUTSTANDING_LOOKUPS; ++i)
            held_.push_back(std::make_unique<PendingLookup>(
                io_.get_executor(),
                LookupQuery{"slot-" + std::to_string(i) + suffix, "1", SOCK_STREAM, 0}));
        // A test that meant to fill every slot and did not is no test of a full table.
        if (!eventually([&] {
                return hang.entered() - before == static_cast<int>(MAX_OUTSTANDING_LOOKUPS);
            }))
            ADD_FAILURE() << "the lookup slots were not all taken";
    }
    HeldSlots(const HeldSlots&) = delete;
    HeldSlots& operator=(const HeldSlots&) = delete;

  private:
    boost::asio::io_context io_;
    std::vector<std::unique_ptr<PendingLookup>> held_;
};

}  // namespace tarnwick::test
