#pragma once

#include <chrono>
#include <cstddef>

namespace pelix {

// What the owner of the service's WebSocket listener may change; the defaults are the service's.
// Tests shorten the times.
struct WebSocketLimits {
    // Connections open at once, registered or not; the server lowers it to what the process's
    // descriptor limit allows.
    size_t maxConnections = 4096;
    // Bytes waiting to be written to all connections together; past it the slowest readers are cut.
    size_t maxTotalQueuedBytes = 48 * 1024 * 1024;
    // A connection must carry a registered machine this long after its acceptance, and at every
    // check after.
    std::chrono::milliseconds registerTimeout{10'000};
    // From acceptance to the end of the HTTP upgrade (and of the TLS handshake before it).
    std::chrono::milliseconds handshakeTimeout{10'000};
    // Clients ping every 20 s and register every 15 s; a connection silent for this long is dead
    // (the service pings it at half the time first).
    std::chrono::milliseconds idleTimeout{60'000};
};

}  // namespace pelix
