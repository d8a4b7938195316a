#pragma once

#include <chrono>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "core/channel.hpp"
#include "core/runtime.hpp"
#include "simkit/test_ca.hpp"
#include "support/eventually.hpp"

namespace tarnwick::security {

using namespace std::chrono_literals;

// True once the channel's producers have all gone (the task that held them ended).
template <class T>
bool closes(const Receiver<T>& rx, std::chrono::milliseconds timeout = 10s) {
    return eventually([&] { return rx.is_finished(); }, timeout);
}

// The test CA trusted by both TLS stacks for the test, and a runtime for the clients.
class TrustTestCa : public ::testing::Test {
  protected:
    simkit::TrustSharedTestCa trust_ca_;  // first, so it is undone last

    Runtime runtime_{3};
};

}  // namespace tarnwick::security
