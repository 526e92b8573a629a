#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelix {

// An IPv4 address and UDP port, both in host byte order (a.b.c.d is a<<24 | b<<16 | c<<8 | d).
// Candidates, direct paths and the service's UDP endpoint are made of it.
struct IPv4Endpoint {
    uint32_t ip = 0;
    uint16_t port = 0;

    bool operator==(const IPv4Endpoint&) const = default;

    // A dotted address with an optional ":port"; none for anything else, host names included.
    // The reading is lenient on purpose: empty pieces between ":" or "." are skipped and pieces
    // that are not decimal numbers are dropped, so "10..0.0.5", ":10.0.0.5" and "10.0.x.0.5" all
    // give 10.0.0.5 with the default port. Exactly four numbers of at most 255 must remain, and an
    // explicit port must be a decimal number up to 65535.
    static std::optional<IPv4Endpoint> parse(std::string_view text, uint16_t defaultPort);

    std::string ipString() const;     // "192.168.1.20"
    std::string description() const;  // "192.168.1.20:50000"
};

}  // namespace pelix

template <>
struct std::hash<pelix::IPv4Endpoint> {
    size_t operator()(const pelix::IPv4Endpoint& e) const noexcept {
        return std::hash<uint64_t>()((static_cast<uint64_t>(e.ip) << 16) | e.port);
    }
};
