#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace tarnwick {

// A value with its own lock; one lock never guards two values.
template <class T>
struct Locked {
    template <class... A>
    explicit Locked(A&&... args) : value(std::forward<A>(args)...) {}

    std::mutex mutex;
    T value;
};

template <class T>
using Shared = std::shared_ptr<Locked<T>>;

template <class T, class... A>
Shared<T> make_shared_locked(A&&... args) {
    return std::make_shared<Locked<T>>(std::forward<A>(args)...);
}

}  // namespace tarnwick
