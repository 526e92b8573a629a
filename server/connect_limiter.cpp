/*
 * Keeps two sliding windows of recent requests, one by machine and one by source address. A new
 * request must pass both limits before it is entered in both, so a refusal by either uses up
 * neither. Entries are appended as they arrive, so old ones are dropped from the front.
 */
#include "server/connect_limiter.h"

#include "core/support/clock.h"

#include <algorithm>

namespace pelix {

template <class Entries>
void ConnectLimiter::dropOld(Entries& requests, uint64_t now) {
    while (!requests.empty() && Clock::age(now, requests.front().first) >= kWindowUs) requests.pop_front();
}

bool ConnectLimiter::allow(uint32_t machine, const RequestNonce& nonce, uint32_t address, uint64_t now) {
    auto& requests = recent_[machine];
    dropOld(requests, now);
    bool known = std::any_of(requests.begin(), requests.end(), [&](const auto& r) { return r.second == nonce; });
    // Checked before the limits, so a resend passes even when the machine already has 10 requests
    // in the window.
    if (known) return true;
    if (requests.size() >= kMaxPerWindow) return false;
    auto& fromAddress = byAddress_[address];
    dropOld(fromAddress, now);
    if (fromAddress.size() >= kMaxPerAddress) return false;
    requests.emplace_back(now, nonce);
    fromAddress.emplace_back(now, nonce);
    return true;
}

void ConnectLimiter::prune(uint64_t now) {
    for (auto* table : {&recent_, &byAddress_}) {
        for (auto it = table->begin(); it != table->end();) {
            dropOld(it->second, now);
            // Lookups create an entry even for a request that is then refused; erasing empty ones
            // keeps the tables from growing with every code and address seen.
            it = it->second.empty() ? table->erase(it) : std::next(it);
        }
    }
}

}  // namespace pelix
