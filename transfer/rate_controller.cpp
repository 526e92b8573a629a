/*
 * Adjusts a sending rate, in bytes per second, from round-trip times and losses, with times in
 * microseconds. `onRtt` feeds the smoothed time and the minima; `tick` closes an interval of at
 * least 50 ms, compares its lowest time with the longer-term base, and cuts, holds or raises
 * `rate`. `rto` and `window` are derived from the same state, while `setPath` and `onTimeout`
 * halve the rate and restart the fast growth.
 */
#include "transfer/rate_controller.h"

#include "core/config/options.h"

#include <algorithm>
#include <cstdlib>

namespace pelix {

namespace FileTuning {

// Megabits to bytes per second: "8" gives 1,000,000. Null, unreadable, zero and negative values
// give nothing, so callers fall back to their default.
std::optional<double> mbps(const char* value) {
    if (!value) return std::nullopt;
    auto number = parseDecimal(value);
    if (!number || !(*number > 0)) return std::nullopt;
    return *number * 125'000;
}

// The environment is read once, on the first call; later changes have no effect. The default
// equals 960 Mbit/s.
double directMax() {
    static const double value = mbps(std::getenv("PLXR_FILE_MAX_MBPS")).value_or(120'000'000);
    return value;
}

double relayMax() {
    static const double value = mbps(std::getenv("PLXR_FILE_RELAY_MBPS")).value_or(2'500'000);
    return value;
}

double testLoss() {
    static const double value = [] {
        const char* text = std::getenv("PLXR_FILE_LOSS");
        auto number = text ? parseDecimal(text) : std::nullopt;
        return number.value_or(0);
    }();
    return value;
}

}  // namespace FileTuning

namespace {

bool isPrivateOrLoopback(uint32_t ip) {
    return (ip >> 24) == 10 || (ip >> 20) == 0xAC1 || (ip >> 16) == 0xC0A8 || (ip >> 24) == 127;
}

}  // namespace

RateController RateController::forPath(bool relayed, std::optional<uint32_t> directIp) {
    if (relayed || !directIp) return RateController(true, 256'000);
    return RateController(false, isPrivateOrLoopback(*directIp) ? 2'000'000 : 512'000);
}

uint64_t RateController::baseRtt() const {
    uint64_t best = kNone;
    for (const Bucket& b : buckets) best = std::min(best, b.min);
    return best;
}

// With `srtt` 100,000 and `rttvar` 20,000 the sum is 230,000, which the floor lifts to 250,000.
uint64_t RateController::rto() const {
    if (srtt == 0) return 400'000;
    auto value = static_cast<uint64_t>(srtt + 4 * rttvar) + 50'000;
    return std::max<uint64_t>(value, 250'000);
}

// Two round trips' worth of data, allowing for queueing: direct, unmeasured and at 2,000,000
// bytes/s, 42,000 µs carry 84,000 bytes; doubled and divided by 1100 that is 152 packets.
int RateController::window() const {
    double rtt = srtt > 0 ? srtt : 20'000;
    rtt += (relay ? 25'000 : 12'000) + 10'000;
    double packets = rtt * rate / 1'000'000 * 2 / 1100;
    return static_cast<int>(std::clamp(packets, 64.0, 8192.0));
}

double RateController::ceiling() const { return relay ? FileTuning::relayMax() : FileTuning::directMax(); }

void RateController::setPath(bool relayed) {
    if (relayed == relay) return;
    // Set before `ceiling()` is called below, which must use the new path's limit.
    relay = relayed;
    buckets.clear();
    srtt = rttvar = 0;
    minRtt = kNone;
    rate = std::min(ceiling(), std::max(minRate, rate / 2));
    slowStart = true;
}

void RateController::onRtt(uint64_t sample, uint64_t now) {
    auto s = static_cast<double>(sample);
    if (srtt == 0) {
        srtt = s;
        rttvar = s / 2;
    } else {
        // Uses the old `srtt`, so it must come first. From 100,000 and 50,000, a sample of 140,000
        // gives `rttvar` 47,500 and `srtt` 105,000.
        rttvar = 0.75 * rttvar + 0.25 * std::abs(srtt - s);
        srtt = 0.875 * srtt + 0.125 * s;
    }
    minRtt = std::min(minRtt, sample);
    ivMin = std::min(ivMin, sample);
    // Six buckets of about ten seconds let an outdated minimum expire. The first comparison avoids
    // unsigned wrap-around.
    if (!buckets.empty() && (now <= buckets.back().start || now - buckets.back().start < 10'000'000)) {
        buckets.back().min = std::min(buckets.back().min, sample);
    } else {
        bool full = buckets.size() >= 6;
        buckets.push_back({now, sample});
        if (full) buckets.erase(buckets.begin());
    }
}

void RateController::tick(uint64_t now) {
    if (ivStart == 0) {
        ivStart = now;
        return;
    }
    if (now <= ivStart || now - ivStart < 50'000) return;
    const uint64_t elapsed = now - ivStart;
    // A cut shows its effect only after a round trip, so cuts keep at least that distance.
    const uint64_t spacing = std::max<uint64_t>(50'000, static_cast<uint64_t>(srtt));
    const uint64_t base = baseRtt();
    const uint64_t qd = (ivMin != kNone && base != kNone && base < ivMin) ? ivMin - base : 0;
    // Older intervals fade: a steady 100 packets each settles near 333.
    winPackets = ivPackets + 0.7 * winPackets;
    winLost = ivLost + 0.7 * winLost;
    auto canCut = [&] { return now > lastCut && now - lastCut >= spacing; };

    bool lossy = false;
    if (ivLost > 0) {
        bool ratio = winPackets >= 100 && winLost / winPackets > (relay ? 0.01 : 0.05);
        bool delayed = qd > (relay ? 12'500u : 6'000u);
        lossy = ratio || delayed;
    }
    if (lossy) {
        if (canCut()) {
            lastCut = now;
            ++lossCuts;
            rate *= 0.7;
        }
        slowStart = false;
    } else if (ivMin != kNone && base != kNone) {
        const double half = static_cast<double>(elapsed) * rate / 1'000'000 * 0.5;
        // Growth needs proof: at 2,000,000 bytes/s over 50 ms, at least 50,000 bytes must have
        // been sent.
        const bool enough = static_cast<double>(ivSent) >= half;
        auto grow = [&] { rate = slowStart ? rate * 1.25 : rate + std::max(24'000.0, 0.025 * rate); };
        if (base >= ivMin) {
            lastQueueDelay = 0;
            if (enough) grow();
        } else {
            lastQueueDelay = qd;
            const uint64_t cut = relay ? 25'000 : 12'000;
            const uint64_t growBelow = relay ? 12'500 : 6'000;
            if (qd > cut) {
                if (canCut()) {
                    lastCut = now;
                    ++delayCuts;
                    rate *= slowStart ? 0.6 : 0.85;
                }
                slowStart = false;
            } else if (enough) {
                // Between `growBelow` and `cut` a steady rate is held, while slow start still
                // grows.
                if (slowStart) {
                    rate *= 1.25;
                } else if (qd < growBelow) {
                    grow();
                }
            }
        }
    }
    rate = std::min(ceiling(), std::max(minRate, rate));
    ivStart = now;
    ivMin = kNone;
    ivLost = 0;
    ivSent = 0;
    ivPackets = 0;
}

void RateController::onTimeout(uint64_t now) {
    // Losses from before the timeout must not trigger another cut in `tick`.
    winPackets = winLost = 0;
    rate = std::max(minRate, rate / 2);
    slowStart = true;
    lastCut = now;
}

}  // namespace pelix
