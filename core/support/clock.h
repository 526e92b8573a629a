#pragma once

#include <cstdint>

namespace pelix {

// Monotonic microseconds. Every time-out, interval and in-session timestamp uses it; it has no
// relation to the wall clock. A stored time of 0 means "never".
struct Clock {
    static uint64_t nowUs();

    // now - then when now is later, else 0.
    static uint64_t age(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }
};

}  // namespace pelix
