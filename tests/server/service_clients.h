/*
 * Gives a test a UDP peer of its own on loopback, which sends raw datagrams and waits for the
 * answers. UdpTestClient owns one socket, bound when it is constructed. Its receiving methods are
 * layered: receiveType filters what receive returns, and receive drops the sender from the result
 * of receiveFrom. They take from the same socket queue, so a datagram that one call has read or
 * skipped is gone for the next.
 */
#pragma once

// Raw clients of the rendezvous service for its tests: a UDP socket on loopback, and the WebSocket
// client of support/ws_test_client.h (plain or TLS). Every receive takes a time-out; nothing here
// can hang a test.

#include "core/support/byte_codec.h"
#include "core/wire/ipv4_endpoint.h"
#include "core/wire/service_messages.h"
#include "support/ws_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace pelix {

using namespace std::chrono_literals;

class UdpTestClient {
public:
    UdpTestClient() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("udp bind");
        // The bind asked for port 0, so the system chose a free one; only getsockname tells which.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        endpoint_ = IPv4Endpoint{ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
    }
    ~UdpTestClient() { ::close(fd_); }
    UdpTestClient(const UdpTestClient&) = delete;
    UdpTestClient& operator=(const UdpTestClient&) = delete;

    IPv4Endpoint endpoint() const { return endpoint_; }

    // Port and ip are in host byte order, as in IPv4Endpoint; the conversion happens here.
    void send(ByteView data, uint16_t port, uint32_t ip = INADDR_LOOPBACK) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(ip);
        to.sin_port = htons(port);
        ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    // The next datagram, with its sender.
    std::optional<std::pair<Bytes, IPv4Endpoint>> receiveFrom(std::chrono::milliseconds timeout) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut
        // short.
        Bytes buffer(65536);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        // A datagram without payload comes back as empty Bytes, not as nullopt.
        buffer.resize(static_cast<size_t>(n));
        return std::make_pair(std::move(buffer), IPv4Endpoint{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)});
    }

    std::optional<Bytes> receive(std::chrono::milliseconds timeout) const {
        auto r = receiveFrom(timeout);
        if (!r) return std::nullopt;
        return std::move(r->first);
    }

    // The next datagram of the given type, skipping others.
    std::optional<Bytes> receiveType(uint8_t type, std::chrono::milliseconds timeout) const {
        // Fixed once, so skipped datagrams do not extend the wait: with 200 ms, one skipped after
        // 150 leaves 50.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Also keeps a negative time from poll, which would take it as no limit.
            if (left.count() <= 0) return std::nullopt;
            auto m = receive(left);
            if (m && !m->empty() && (*m)[0] == type) return m;
        }
    }

private:
    int fd_ = -1;
    IPv4Endpoint endpoint_;
};

}  // namespace pelix
