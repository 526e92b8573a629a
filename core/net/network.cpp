/*
 * Turns configured text into an IPv4 endpoint and lists the machine's own IPv4 addresses.
 * Resolution tries the literal form first and asks the system resolver only when that fails. The
 * interface list comes from getifaddrs and goes through a filter that can also be called alone.
 * Both system lists are held by owners that free them on every return path.
 */
#include "core/net/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

namespace pelix {

namespace {

std::optional<uint16_t> portNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Checking after each digit keeps the sum from overflowing on long input: value is at most
        // 65535 before the next step, so it never exceeds 655359.
        if (value > 65535) return std::nullopt;
    }
    if (value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

uint32_t hostOrderAddress(const sockaddr* address) {
    return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
}

}  // namespace

std::optional<IPv4Endpoint> resolveEndpoint(std::string_view text, uint16_t defaultPort) {
    if (auto endpoint = IPv4Endpoint::parse(text, defaultPort)) return endpoint;

    std::string host(text);
    uint16_t port = defaultPort;
    if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        // The name is cut only when a valid port follows the last colon. With "host:70000" the
        // whole text stays the name and the default port applies.
        if (auto explicitPort = portNumber(text.substr(colon + 1))) {
            host = std::string(text.substr(0, colon));
            port = *explicitPort;
        }
    }
    // An empty name or one with an embedded NUL cannot name a host; getaddrinfo would read the
    // latter only up to the NUL and resolve a different name.
    if (host.empty() || host.find('\0') != std::string::npos) return std::nullopt;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps the resolver from listing the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* raw = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &raw) != 0) return std::nullopt;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> answer(raw, &freeaddrinfo);
    for (const addrinfo* entry = answer.get(); entry; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr) {
            return IPv4Endpoint{hostOrderAddress(entry->ai_addr), port};
        }
    }
    return std::nullopt;
}

std::vector<LocalInterface> localIPv4Interfaces(const struct ifaddrs* list) {
    constexpr unsigned kUpAndRunning = IFF_UP | IFF_RUNNING;
    std::vector<LocalInterface> result;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs may give entries without an address, so the pointer is tested before the
        // family is read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        if ((entry->ifa_flags & kUpAndRunning) != kUpAndRunning || (entry->ifa_flags & IFF_LOOPBACK)) continue;
        const uint32_t ip = hostOrderAddress(entry->ifa_addr);
        if ((ip >> 16) == 0xA9FE) continue;  // 169.254.0.0/16
        const uint32_t mask = entry->ifa_netmask ? hostOrderAddress(entry->ifa_netmask) : 0xFFFFFF00u;
        result.push_back(LocalInterface{ip, mask, entry->ifa_name ? entry->ifa_name : ""});
    }
    return result;
}

std::vector<LocalInterface> localIPv4Interfaces() {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return {};
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, &freeifaddrs);
    // The result copies addresses and names, so it stays valid after the list is freed on return.
    return localIPv4Interfaces(list.get());
}

}  // namespace pelix
