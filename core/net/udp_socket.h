#pragma once

#include "core/support/byte_codec.h"
#include "core/wire/ipv4_endpoint.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace pelix {

// The socket could not be opened or bound. code() holds the POSIX error (generic category) of the
// failing call; what() is the sentence the program shows, ending with the system's text and number.
class UDPSocketError : public std::system_error {
public:
    UDPSocketError(int posixError, const std::string& action);
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// The application's one IPv4 UDP socket, bound to 0.0.0.0, with its receive thread "plxr.udp".
// The thread reads up to kBatchSize datagrams per system call (recvmmsg) and hands each batch to
// onBatch, or each datagram to onPacket. send() may be called from any thread at once; each call
// is one system call and datagrams from different threads are not ordered among themselves.
// Nothing here retries, queues or logs: bounding what waits for the engine is DatagramBacklog's.
// The program keeps the socket for its whole run; destroying it (tests, process exit) stops the
// receive thread within one receive time-out and closes the descriptor once that thread is done.
class UDPSocket {
public:
    using PacketHandler = std::function<void(Bytes bytes, const IPv4Endpoint& from)>;
    struct Datagram {
        Bytes bytes;
        IPv4Endpoint from;
        // Clock microseconds when the receive thread read it; 0 when not read from a socket.
        uint64_t receivedAt = 0;
    };
    using BatchHandler = std::function<void(std::vector<Datagram>& batch)>;
    static constexpr size_t kBatchSize = 32;

    // Opens and binds the socket; port 0 asks the system for a free port. Throws UDPSocketError.
    explicit UDPSocket(uint16_t port);
    ~UDPSocket();
    UDPSocket(const UDPSocket&) = delete;
    UDPSocket& operator=(const UDPSocket&) = delete;

    // Called on the receive thread for every non-empty datagram; it must not block. Set before
    // start(): the receive thread takes its own copy when it starts.
    PacketHandler onPacket;
    // When set, called instead of onPacket with each non-empty batch; it may take the datagrams.
    BatchHandler onBatch;

    // Starts the receive thread. Only the first call does anything.
    void start();

    // One datagram to the endpoint; true when the system accepted all of it. Any thread.
    bool send(ByteView bytes, const IPv4Endpoint& to) const;
    // Sends every datagram to one endpoint with as few system calls as the kernel allows
    // (sendmmsg); returns how many left. Any thread.
    size_t sendMany(std::span<const Bytes> datagrams, const IPv4Endpoint& to) const;

    uint16_t port() const { return port_; }
    int fd() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace pelix
