#pragma once

#include <cstdint>

namespace pelix {

// A port on 127.0.0.1 held for both TCP and UDP (the rendezvous service needs both under one
// number) until release() or destruction. While held, nothing else can take it: a program pointed
// at it finds no service there (TCP connections are refused, datagrams go unread), which is what a
// test of an unreachable service needs. Throws std::runtime_error when no port can be found.
class ReservedLoopbackPort {
public:
    ReservedLoopbackPort();
    ~ReservedLoopbackPort() { release(); }
    ReservedLoopbackPort(const ReservedLoopbackPort&) = delete;
    ReservedLoopbackPort& operator=(const ReservedLoopbackPort&) = delete;

    uint16_t port() const { return port_; }
    // Lets the port go, for a process the test starts on it next.
    void release();

private:
    uint16_t port_ = 0;
    int tcp_ = -1;
    int udp_ = -1;
};

// A port number that is free for both TCP and UDP on 127.0.0.1 at the time of the call. Another
// process may take it before the caller binds it: whoever starts a service on it retries with a
// new port when the bind fails (see RendezvousProcess); a port that must stay without a service is
// a ReservedLoopbackPort.
uint16_t freeLoopbackPort();

}  // namespace pelix
