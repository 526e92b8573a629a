#pragma once

#include <chrono>
#include <functional>

namespace pelix {

// The main thread, where the engine's delegate, windows and models live. The program's
// implementation is the Qt event loop; tests use PumpedMainQueue. Both calls may be made from any
// thread.
class MainQueue {
public:
    using Duration = std::chrono::steady_clock::duration;

    virtual ~MainQueue() = default;
    virtual void post(std::function<void()> step) = 0;
    virtual void postAfter(Duration delay, std::function<void()> step) = 0;
};

}  // namespace pelix
