/*
 * Builds encoded, signed register and connect messages, ready for a test client to send. Both
 * builders fill in the fields first, then sign, then encode; a field set after signing would not
 * be covered by the signature. The time stamp comes from the caller, usually through wallClockMs.
 */
#pragma once

// Builders of the signed client messages for the service's tests.

#include "core/crypto/identity.h"
#include "core/wire/service_messages.h"

#include <chrono>
#include <vector>

namespace pelix {

inline uint64_t wallClockMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

inline Bytes makeRegister(const Identity& identity, uint32_t id, uint64_t timestampMs,
                          std::vector<IPv4Endpoint> candidates = {}) {
    RegisterMessage m;
    m.deviceId = id;
    m.timestamp = timestampMs;
    m.candidates = std::move(candidates);
    m.sign(identity);
    return m.encode();
}

inline Bytes makeConnect(const Identity& identity, uint32_t id, uint32_t target, const RequestNonce& nonce,
                         uint64_t timestampMs) {
    ConnectMessage m;
    m.deviceId = id;
    m.target = target;
    m.nonce = nonce;
    m.timestamp = timestampMs;
    m.sign(identity);
    return m.encode();
}

// Repeatable: the same seed gives the same nonce. Bytes count up from the seed and wrap, so 254
// gives 254, 255, 0, 1.
inline RequestNonce nonceOf(uint8_t seed) {
    RequestNonce n{};
    for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<uint8_t>(seed + i);
    return n;
}

}  // namespace pelix
