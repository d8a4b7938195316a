#pragma once

// A name server that never answers, for tests: while a `HangingLookup` lives, every lookup
// of a name ending in ".hang.test" is held until `open()`, then answered with 192.0.2.1;
// other names go to the system's resolver. The held state is shared with the lookup
// threads, so a thread that outlives the test's objects still finds it.

#include <condition_variable>
#include <memory>
#include <mutex>

#include <boost/asio/ip/address.hpp>

#include "core/resolver.hpp"
#include "support/eventually.hpp"

namespace tarnwick::test {

class HangingLookup {
  public:
    HangingLookup() : scoped_(lookup_of(gate_)) {}
    // Lets the held threads finish, so that none outlives the test by much.
    ~HangingLookup() {
        open();
        (void)eventually([] { return outstanding_lookups() == 0; });
    }
    HangingLookup(const HangingLookup&) = delete;
    HangingLookup& operator=(const HangingLookup&) = delete;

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

    static LookupFunction lookup_of(std::shared_ptr<Gate> gate) {
        return [gate](const LookupQuery& query) {
            if (!query.host || !query.host->ends_with(".hang.test")) return system_lookup(query);
            std::unique_lock lock(gate->mutex);
            ++gate->entered;
            gate->opened_cv.wait(lock, [&] { return gate->opened; });
            LookupAnswer answer;
            answer.addresses.push_back({boost::asio::ip::make_address("192.0.2.1"), 4433});
            return answer;
        };
    }

    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    ScopedLookupFunction scoped_;
};

}  // namespace tarnwick::test
