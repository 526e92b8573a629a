#pragma once

#include <chrono>

namespace pelix {

// How much slower than a normal build the programs under test run: PELIX_TEST_TIME_SCALE (a
// number of 1 or more; 1 when unset or not a number). The sanitizer run sets it, so that the
// waits for instrumented programs and the run lengths of timed sessions grow with them while a
// normal build keeps its limits.
double testTimeScale();

template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> d) {
    return std::chrono::milliseconds(static_cast<long long>(
        std::chrono::duration<double, std::milli>(d).count() * testTimeScale()));
}

}  // namespace pelix
