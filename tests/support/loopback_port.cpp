/*
 * Binds TCP to a port the kernel picks, then UDP to the same number, and starts over with new
 * sockets when either fails. Nothing listens or reads on them; they hold the number until
 * release() closes both.
 */
#include "support/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace pelix {

ReservedLoopbackPort::ReservedLoopbackPort() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (tcp_ >= 0 && udp_ >= 0 && ::bind(tcp_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            socklen_t length = sizeof address;
            ::getsockname(tcp_, reinterpret_cast<sockaddr*>(&address), &length);
            // getsockname has put the kernel's choice into address, so UDP asks for that very
            // number; the bind fails when another socket has it.
            if (::bind(udp_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                port_ = ntohs(address.sin_port);
                return;
            }
        }
        release();
    }
    throw std::runtime_error("no free loopback port");
}

void ReservedLoopbackPort::release() {
    if (tcp_ >= 0) ::close(tcp_);
    if (udp_ >= 0) ::close(udp_);
    // With -1 stored, the destructor's call after an explicit release() closes nothing.
    tcp_ = udp_ = -1;
}

// The temporary ends with this statement, so both sockets are closed before the caller gets the
// number.
uint16_t freeLoopbackPort() { return ReservedLoopbackPort().port(); }

}  // namespace pelix
