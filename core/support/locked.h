#pragma once

#include <mutex>
#include <utility>

namespace pelix {

// A value next to its own mutex. The lock is held only for the one step passed to withLock.
template <class T>
class Locked {
public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}

    template <class Step>
    decltype(auto) withLock(Step&& step) {
        std::lock_guard guard(lock_);
        return std::forward<Step>(step)(value_);
    }

    template <class Step>
    decltype(auto) withLock(Step&& step) const {
        std::lock_guard guard(lock_);
        return std::forward<Step>(step)(value_);
    }

    T get() const {
        std::lock_guard guard(lock_);
        return value_;
    }

    void set(T value) {
        std::lock_guard guard(lock_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex lock_;
    T value_{};
};

}  // namespace pelix
