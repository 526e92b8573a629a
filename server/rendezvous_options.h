#pragma once

#include "core/wire/service_messages.h"
#include "server/web_socket_limits.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pelix {

// The command line of pelix-rendezvous.
struct RendezvousOptions {
    uint32_t bindIp = 0x7F000001;  // 127.0.0.1
    uint16_t port = kDefaultServicePort;
    std::string certFile;  // with keyFile: the WebSocket speaks TLS (wss)
    std::string keyFile;
    bool limitConnects = true;
    bool blockUdp = false;
    double relayLoss = 0;  // share of relay frames dropped on purpose, 0 to 1 (tests of lossy paths)
    bool verbose = false;
    bool help = false;
    WebSocketLimits webSocket;  // not on the command line

    // Throws std::invalid_argument with a sentence for the user.
    static RendezvousOptions parse(const std::vector<std::string>& args);
    static std::string usage();
};

}  // namespace pelix
