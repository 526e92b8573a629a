#include "server/connect_limiter.h"

#include "core/support/clock.h"

#include <algorithm>

namespace pelix {

void ConnectLimiter::dropOld(std::deque<std::pair<uint64_t, RequestNonce>>& requests, uint64_t now) {
    while (!requests.empty() && Clock::age(now, requests.front().first) >= kWindowUs) requests.pop_front();
}

bool ConnectLimiter::allow(uint32_t machine, const RequestNonce& nonce, uint64_t now) {
    auto& requests = recent_[machine];
    dropOld(requests, now);
    bool known = std::any_of(requests.begin(), requests.end(), [&](const auto& r) { return r.second == nonce; });
    if (known) return true;
    if (requests.size() >= kMaxPerWindow) return false;
    requests.emplace_back(now, nonce);
    return true;
}

void ConnectLimiter::prune(uint64_t now) {
    for (auto it = recent_.begin(); it != recent_.end();) {
        dropOld(it->second, now);
        it = it->second.empty() ? recent_.erase(it) : std::next(it);
    }
}

}  // namespace pelix
