#pragma once

#include "core/support/clock.h"

#include <cstdint>

namespace pelix {

// Keeps a log line that someone outside can cause at will from flooding the log: within each
// interval the first `perInterval` occurrences get their own line, the rest are only counted, and
// takeSuppressed() hands that count over once the interval has passed, for one summary line.
// So an occurrence costs at most perInterval + 1 lines per interval, however many arrive.
//
// Not thread-safe: it lives on its owner's queue. Times are Clock microseconds passed in.
class RepeatedLine {
public:
    explicit RepeatedLine(uint64_t intervalUs, uint64_t perInterval = 1)
        : interval_(intervalUs), perInterval_(perInterval) {}

    // Counts one occurrence; true when it gets its own line.
    bool note(uint64_t now) {
        ++total_;
        if (!windowOpen_ || Clock::age(now, windowStart_) >= interval_) {
            windowOpen_ = true;
            windowStart_ = now;
            lined_ = 0;
        }
        if (lined_ < perInterval_) {
            ++lined_;
            return true;
        }
        ++suppressed_;
        return false;
    }

    // The occurrences counted without a line, once the interval in which they began has passed;
    // 0 before that or when there are none.
    uint64_t takeSuppressed(uint64_t now) {
        if (suppressed_ == 0 || Clock::age(now, windowStart_) < interval_) return 0;
        const uint64_t n = suppressed_;
        suppressed_ = 0;
        return n;
    }

    uint64_t total() const { return total_; }

private:
    uint64_t interval_;
    uint64_t perInterval_;
    bool windowOpen_ = false;
    uint64_t windowStart_ = 0;
    uint64_t lined_ = 0;
    uint64_t suppressed_ = 0;
    uint64_t total_ = 0;
};

}  // namespace pelix
