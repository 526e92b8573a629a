#pragma once

#include "platform/main_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace pelix {

// A main queue for tests and tools: steps run only on the thread that pumps it.
class PumpedMainQueue : public MainQueue {
public:
    void post(std::function<void()> step) override;
    void postAfter(Duration delay, std::function<void()> step) override;

    // Runs every step that is due now; returns how many ran.
    size_t runDue();

    // Pumps until the predicate holds (checked after each step) or the time-out passes; returns
    // whether the predicate held.
    bool runUntil(const std::function<bool()>& done, Duration timeout);

    // Pumps until the time has passed.
    void runFor(Duration time);

private:
    struct Delayed {
        std::chrono::steady_clock::time_point due;
        std::function<void()> step;
    };

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> ready_;
    std::vector<Delayed> delayed_;
};

}  // namespace pelix
