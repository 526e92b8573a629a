/*
 * Token buckets that are refilled lazily: no timer adds tokens, but each request first credits a
 * bucket with the time since it was last touched and then tries to take one whole token. Machines
 * draw on a bucket each, while other senders need a token both from their source's bucket and from
 * the shared one.
 */
#include "server/signature_budget.h"

#include "core/support/clock.h"

#include <algorithm>

namespace pelix {

SignatureBudget::SignatureBudget(Limits limits) : limits_(limits) {
    strangers_.tokens = limits_.strangersBurst;
}

void SignatureBudget::refill(Bucket& bucket, double burst, double perSecond, uint64_t now) {
    const double seconds = static_cast<double>(Clock::age(now, bucket.at)) / 1e6;
    // At 16 tokens a second, 250 ms add 4, so fractions build up between calls and a burst is the
    // most that idling can save.
    bucket.tokens = std::min(burst, bucket.tokens + seconds * perSecond);
    bucket.at = now;
}

bool SignatureBudget::take(Bucket& bucket, double burst, double perSecond, uint64_t now) {
    refill(bucket, burst, perSecond, now);
    if (bucket.tokens < 1) return false;
    bucket.tokens -= 1;
    return true;
}

bool SignatureBudget::allowMachine(uint32_t machine, uint64_t now) {
    auto [it, fresh] = machines_.try_emplace(machine);
    if (fresh) it->second = Bucket{limits_.machineBurst, now};
    return take(it->second, limits_.machineBurst, limits_.machinePerSecond, now);
}

bool SignatureBudget::allowStranger(uint64_t source, uint64_t now) {
    refill(strangers_, limits_.strangersBurst, limits_.strangersPerSecond, now);
    if (strangers_.tokens < 1) return false;
    auto it = sources_.find(source);
    if (it == sources_.end()) it = sources_.emplace(source, Bucket{limits_.sourceBurst, now}).first;
    if (!take(it->second, limits_.sourceBurst, limits_.sourcePerSecond, now)) return false;
    // Taken only once the source has paid, so a source over its own share does not use up the
    // others'.
    strangers_.tokens -= 1;
    return true;
}

void SignatureBudget::prune(uint64_t now) {
    auto prune = [now](auto& buckets, double burst, double perSecond) {
        for (auto it = buckets.begin(); it != buckets.end();) {
            refill(it->second, burst, perSecond, now);
            it = it->second.tokens >= burst ? buckets.erase(it) : std::next(it);
        }
    };
    prune(machines_, limits_.machineBurst, limits_.machinePerSecond);
    prune(sources_, limits_.sourceBurst, limits_.sourcePerSecond);
}

}  // namespace pelix
