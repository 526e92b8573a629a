#pragma once

#include "core/wire/ipv4_endpoint.h"

#include <cstdint>
#include <string>

namespace pelix {

// How the service reached one message's sender, and so how it answers: a UDP source endpoint
// (with the service address the datagram was sent to, from which the answer leaves) or one
// WebSocket connection. A route is only ever learnt from a message's arrival, never from an
// address written inside a message.
struct ServiceRoute {
    enum class Kind : uint8_t { udp, webSocket };

    Kind kind = Kind::udp;
    IPv4Endpoint remote;      // udp: the sender's address and port; webSocket: its TCP peer
    uint32_t localIp = 0;     // udp: the service address the datagram arrived on (0: unknown)
    uint64_t connection = 0;  // webSocket: the connection's id

    static ServiceRoute udp(IPv4Endpoint from, uint32_t localIp) { return ServiceRoute{Kind::udp, from, localIp, 0}; }
    static ServiceRoute webSocket(uint64_t connection, IPv4Endpoint peer) {
        return ServiceRoute{Kind::webSocket, peer, 0, connection};
    }

    // The same sender: the same UDP address and port (whichever service address it wrote to), or
    // the same WebSocket connection.
    bool sameAs(const ServiceRoute& other) const {
        if (kind != other.kind) return false;
        return kind == Kind::udp ? remote == other.remote : connection == other.connection;
    }

    // "UDP 10.0.0.5:50000" or "WebSocket #3 10.0.0.5:41234", for log lines.
    std::string description() const {
        return kind == Kind::udp ? "UDP " + remote.description()
                                 : "WebSocket #" + std::to_string(connection) + " " + remote.description();
    }
};

}  // namespace pelix
