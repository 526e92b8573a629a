#pragma once

#include "core/wire/service_messages.h"

#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>

namespace pelix {

// Limits new CONNECT requests within any kWindow: at most kMaxPerWindow distinct request nonces of
// each asking machine, and at most kMaxPerAddress from each source address, whatever machine codes
// they name (fresh codes cost nothing to register). A repeated request (same nonce, a resend of
// one already counted) is always let through and not counted again; a refused request is not
// counted either, so a machine that keeps retrying is free again one window after its earlier
// requests. Not thread-safe; lives on the service's thread.
class ConnectLimiter {
public:
    static constexpr size_t kMaxPerWindow = 10;
    static constexpr size_t kMaxPerAddress = 30;
    static constexpr uint64_t kWindowUs = 60'000'000;

    // Whether the request may go on; counts it when it is new.
    bool allow(uint32_t machine, const RequestNonce& nonce, uint32_t address, uint64_t now);
    // Forgets requests older than the window.
    void prune(uint64_t now);

    size_t trackedMachines() const { return recent_.size(); }
    size_t trackedAddresses() const { return byAddress_.size(); }

private:
    template <class Entries>
    static void dropOld(Entries& requests, uint64_t now);

    std::unordered_map<uint32_t, std::deque<std::pair<uint64_t, RequestNonce>>> recent_;
    std::unordered_map<uint32_t, std::deque<std::pair<uint64_t, RequestNonce>>> byAddress_;
};

}  // namespace pelix
