/*
 * Joins the monotonic clock's seconds and nanoseconds into one count of whole microseconds,
 * rounding down.
 */
#include "core/support/clock.h"

#include <time.h>

namespace pelix {

uint64_t Clock::nowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<uint64_t>(ts.tv_nsec) / 1'000u;
}

}  // namespace pelix
