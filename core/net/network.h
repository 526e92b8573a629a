#pragma once

#include "core/wire/ipv4_endpoint.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ifaddrs;

namespace pelix {

// One IPv4 address of this machine, as the engine offers it as a local candidate.
struct LocalInterface {
    uint32_t ip = 0;    // host byte order
    uint32_t mask = 0;  // host byte order; 255.255.255.0 when the interface reports none
    std::string name;   // the system's interface name ("eth0")

    bool operator==(const LocalInterface&) const = default;
};

// The service's UDP endpoint from a configured text: a dotted address or a host name, each with an
// optional ":port". A dotted address is taken as it stands; a host name is looked up for IPv4 and
// the first answer wins. None when the name does not resolve. May block while the name is looked
// up, so never call it on a queue that must stay responsive.
std::optional<IPv4Endpoint> resolveEndpoint(std::string_view text, uint16_t defaultPort);

// This machine's usable IPv4 addresses in the order the system lists them: interfaces that are up
// and running, without loopback and without link-local (169.254.0.0/16) addresses. An interface
// with several addresses gives several entries. Empty when the system cannot enumerate them.
std::vector<LocalInterface> localIPv4Interfaces();

// The same selection over a list the caller obtained from getifaddrs (or built by hand).
std::vector<LocalInterface> localIPv4Interfaces(const struct ifaddrs* list);

}  // namespace pelix
