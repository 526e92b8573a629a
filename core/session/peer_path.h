#pragma once

#include "core/wire/ipv4_endpoint.h"

#include <string>
#include <optional>

namespace pelix {

// How a session's packets travel: straight to the peer's endpoint, or relayed by the service.
// Also the `via` of a received packet: its source endpoint, or relay for one inside a RELAY frame.
class PeerPath {
public:
    static PeerPath direct(IPv4Endpoint endpoint) { return PeerPath(endpoint); }
    static PeerPath relay() { return PeerPath(); }

    bool isRelay() const { return !endpoint_; }
    bool isDirect() const { return endpoint_.has_value(); }
    // The endpoint of a direct path.
    const IPv4Endpoint& endpoint() const { return *endpoint_; }

    bool operator==(const PeerPath&) const = default;

    // "trực tiếp 192.168.1.20:50000" or "qua máy chủ".
    std::string description() const {
        return endpoint_ ? "trực tiếp " + endpoint_->description() : "qua máy chủ";
    }

private:
    PeerPath() = default;
    explicit PeerPath(IPv4Endpoint e) : endpoint_(e) {}
    std::optional<IPv4Endpoint> endpoint_;
};

}  // namespace pelix
