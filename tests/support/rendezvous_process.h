#pragma once

#include "support/child_process.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pelix {

// A pelix-rendezvous child on a free loopback port, listening on UDP and WebSocket once the
// constructor returns. Only built into test programs when the build has the program
// (PELIX_RENDEZVOUS_BIN).
class RendezvousProcess {
public:
    struct Options {
        bool limitConnects = false;  // tests connect often: the CONNECT limit is off by default
        bool blockUdp = false;
        std::vector<std::string> extraArgs;
        std::string echoPrefix;  // see ChildProcess::Options
    };

    // Throws std::runtime_error when the service does not report "LISTENING" (after a few
    // attempts on other ports when the chosen one was taken meanwhile).
    explicit RendezvousProcess(Options options);
    RendezvousProcess() : RendezvousProcess(Options{}) {}

    uint16_t port() const { return port_; }
    std::string udpServer() const;  // "127.0.0.1:PORT", for --server / PLXR_SERVER
    std::string wsUrl() const;      // "ws://127.0.0.1:PORT/pelix-remote/ws", for --ws / PLXR_WS

    // Stop or resume answering over UDP (SIGUSR1 / SIGUSR2); return once the service has switched.
    void blockUdp();
    void openUdp();

    ChildProcess& process() { return *process_; }

private:
    void toggle(int signal, const char* line);

    uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace pelix
