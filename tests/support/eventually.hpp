#pragma once

// The tests' one bounded poll: true as soon as `done()` holds, false when `limit` passes
// first. It looks again every 2 ms.

#include <chrono>
#include <thread>

template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
