#pragma once

#include <cstdint>
#include <string>

namespace pelix {

// Keeps the display, or the machine, awake while something needs it. An assertion holds until it
// is released; releasing 0 or an id twice does nothing. Main thread.
//
// The system may refuse or not offer this at all: implementations log that once and hand out an id
// anyway, so callers keep one simple state whatever the desktop does.
class PowerAssertions {
public:
    using Id = uint32_t;  // 0: none

    virtual ~PowerAssertions() = default;
    // The display neither dims nor locks (a session is being watched from afar).
    virtual Id preventDisplaySleep(const std::string& reason) = 0;
    // The machine does not go to sleep when idle.
    virtual Id preventIdleSleep(const std::string& reason) = 0;
    virtual void release(Id id) = 0;
};

}  // namespace pelix
