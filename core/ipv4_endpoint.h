#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelix {

// An IPv4 address and UDP port, both in host byte order (a.b.c.d is a<<24 | b<<16 | c<<8 | d).
struct IPv4Endpoint {
    uint32_t ip = 0;
    uint16_t port = 0;

    bool operator==(const IPv4Endpoint&) const = default;

    // A dotted address with an optional ":port"; none for anything else.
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
