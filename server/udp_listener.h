#pragma once

#include "core/support/byte_codec.h"
#include "core/wire/ipv4_endpoint.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <functional>

namespace pelix {

// The service's UDP socket. Bound to one IPv4 address (or 0.0.0.0) and port; every datagram is
// reported with the service address it was sent to (IP_PKTINFO), and an answer names that address
// as its source, so a client always hears from the address it wrote to even on a wildcard bind.
// Lives on the io_context's one thread; sends never block (a full send buffer drops the datagram,
// as the network may).
class UdpListener {
public:
    using OnDatagram = std::function<void(ByteView data, const IPv4Endpoint& from, uint32_t localIp)>;

    // Throws std::system_error when the socket cannot be opened or bound.
    UdpListener(boost::asio::io_context& io, uint32_t bindIp, uint16_t port);

    void start(OnDatagram onDatagram);
    // localIp 0 lets the system choose the source address.
    void send(ByteView data, const IPv4Endpoint& to, uint32_t localIp);
    void close();

    uint16_t port() const { return port_; }

private:
    void armReceive();
    void drain();

    boost::asio::ip::udp::socket socket_;
    uint16_t port_ = 0;
    OnDatagram onDatagram_;
    Bytes buffer_;
};

}  // namespace pelix
