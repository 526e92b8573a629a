#pragma once

#include "core/support/byte_codec.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace pelix {

// A WebSocket client of the rendezvous service for tests, built on the program's own
// WebSocketLink so that no test compiles Beast. Received binary messages queue up until asked
// for; every wait takes a time-out, so nothing here can hang a test.
class WsTestClient {
public:
    // Connects to 127.0.0.1:port ("localhost" over TLS, trusting the PEM certificate caFile) with
    // the given request target. Throws std::runtime_error with the link's reason on failure.
    WsTestClient(uint16_t port, const std::string& target);
    WsTestClient(uint16_t port, const std::string& target, const std::string& caFile);
    ~WsTestClient();
    WsTestClient(const WsTestClient&) = delete;
    WsTestClient& operator=(const WsTestClient&) = delete;

    void send(Bytes message);
    std::optional<Bytes> receive(std::chrono::milliseconds timeout);
    // The next service message of the given type, looking inside BATCH frames, skipping others.
    std::optional<Bytes> receiveType(uint8_t type, std::chrono::milliseconds timeout);
    // Whether the service ended the connection within the time.
    bool waitForEnd(std::chrono::milliseconds timeout);

    size_t framesReceived() const;
    size_t batchesReceived() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace pelix
