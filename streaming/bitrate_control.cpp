/*
 * Steps the bit rate up or down from receiver reports, with separate timers for cuts and raises. A
 * report between the good and bad limits proposes no step of its own.
 */
#include "streaming/bitrate_control.h"

#include <algorithm>
#include <cstdlib>

namespace pelix {

std::optional<int64_t> BitrateControl::onFeedback(uint16_t loss, uint16_t queueDelay, uint64_t now) {
    int64_t b = bitrate_;
    int64_t candidate = b;
    bool bad = loss >= 31 || queueDelay >= 31;
    bool good = loss < 10 && queueDelay < 8;
    if (bad) {
        if (now > lastDecrease_ && now - lastDecrease_ > 300'000) {
            candidate = std::max(kMin, b * 4 / 5);
            lastDecrease_ = now;
        }
    } else if (good) {
        if (now > lastIncrease_ && now - lastIncrease_ > 1'000'000 && now > lastDecrease_ &&
            now - lastDecrease_ > 3'000'000) {
            candidate = std::min(b * 11 / 10, maxBitrate_);
            lastIncrease_ = now;
        }
    }
    // Also pulls the rate down after the ceiling was lowered, whatever the report says.
    candidate = std::min(candidate, maxBitrate_);
    // At 39,000,000 under a 40,000,000 ceiling the raise is 1,000,000; twenty times that is below
    // 39,000,000, so the rate stays, yet lastIncrease_ has moved.
    if (20 * std::llabs(candidate - b) <= b) return std::nullopt;
    bitrate_ = candidate;
    return candidate;
}

void BitrateControl::setMaxKbps(int64_t kbps) {
    if (kbps < 1000) return;
    maxBitrate_ = kbps >= kMaxCeiling / 1000 ? kMaxCeiling : kbps * 1000;
}

double BitrateControl::pacerRate(int64_t bitrate) {
    return std::max(5'000'000.0, static_cast<double>(bitrate) * 4.0 / 8.0);
}

}  // namespace pelix
