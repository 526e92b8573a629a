#include "streaming/capture_schedule.h"

#include <algorithm>
#include <cmath>

namespace pelix {

std::pair<int, int> captureSize(int width, int height, int maxEdge) {
    int longest = std::max(width, height);
    if (maxEdge >= longest) return {width & ~1, height & ~1};
    double s = static_cast<double>(maxEdge) / longest;
    auto side = [s](int v) { return static_cast<int>(std::lround(v * s)) & ~1; };
    return {side(width), side(height)};
}

uint64_t GrabSchedule::dueAt(uint64_t now) const {
    uint64_t allowedNs = nextNs_ > kCreditNs ? nextNs_ - kCreditNs : 0;
    // Rounded up: a grab never runs before its step.
    uint64_t allowed = (allowedNs + 999) / 1000;
    return std::max(now, allowed);
}

void GrabSchedule::grabbed(uint64_t now) { nextNs_ = std::max(nextNs_, now * 1000) + kIntervalNs; }

uint64_t SynthSchedule::dueAt(uint64_t now) const { return std::max(now, (nextNs_ + 999) / 1000); }

void SynthSchedule::ticked(uint64_t now) {
    nextNs_ += kIntervalNs;
    const uint64_t nowNs = now * 1000;
    // Late: the latest due time passed is run at once, the ones before it are dropped.
    if (nextNs_ < nowNs) nextNs_ += (nowNs - nextNs_) / kIntervalNs * kIntervalNs;
}

bool RefineSchedule::tick(uint64_t now) {
    uint64_t idle = now > lastImageAt_ ? now - lastImageAt_ : 0;
    if (stage_ == 0 && idle > kFirstUs) {
        stage_ = 1;
        return true;
    }
    if (stage_ == 1 && idle > kSecondUs) {
        stage_ = 2;
        return true;
    }
    return false;
}

}  // namespace pelix
