/*
 * Moves datagrams between a non-blocking socket and a callback. Asio opens and binds the socket
 * and waits until it is readable, while reads and writes go through recvmsg and sendmsg, because
 * the service address travels in a control message beside the data. After start(), each wake-up
 * drains a bounded number of datagrams, calling the callback for each accepted one, and then arms
 * the next wait.
 */
#include "server/udp_listener.h"

#include "core/support/log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace pelix {
namespace {

namespace asio = boost::asio;

constexpr int kSocketBuffer = 4 * 1024 * 1024;
// Datagrams read per wake-up before the other work of the thread gets its turn.
constexpr int kReadsPerWake = 256;

}  // namespace

UdpListener::UdpListener(asio::io_context& io, uint32_t bindIp, uint16_t port) : socket_(io), buffer_(65536) {
    socket_.open(asio::ip::udp::v4());
    int fd = socket_.native_handle();
    int on = 1;
    if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
        throw std::system_error(errno, std::generic_category(), "IP_PKTINFO");
    }
    // The results are not checked: the system may grant less, and the socket still works with a
    // smaller buffer.
    int size = kSocketBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    socket_.bind(asio::ip::udp::endpoint(asio::ip::address_v4(bindIp), port));
    socket_.non_blocking(true);
    // Read back from the socket, since binding to port 0 lets the system pick the port.
    port_ = socket_.local_endpoint().port();
}

void UdpListener::start(OnDatagram onDatagram) {
    onDatagram_ = std::move(onDatagram);
    armReceive();
}

void UdpListener::armReceive() {
    socket_.async_wait(asio::ip::udp::socket::wait_read, [this](const boost::system::error_code& ec) {
        // The error is tested first, so a wait cancelled by the socket's destruction returns
        // without touching this object.
        if (ec == asio::error::operation_aborted || !socket_.is_open()) return;
        drain();
        // If drain() stopped at its limit, the socket is still readable and this wait completes at
        // once, after handlers already queued have had their turn.
        armReceive();
    });
}

void UdpListener::drain() {
    int fd = socket_.native_handle();
    for (int i = 0; i < kReadsPerWake; ++i) {
        sockaddr_in from{};
        iovec iov{buffer_.data(), buffer_.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;

        ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            // EAGAIN: drained. Other errors (an ICMP error reported for an earlier send) concern one
            // datagram and are not the socket's end.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            continue;
        }
        // Empty datagrams are skipped, and so are cut ones, whose missing end would otherwise go
        // unnoticed.
        if (n == 0 || (msg.msg_flags & MSG_TRUNC) || from.sin_family != AF_INET) continue;

        uint32_t localIp = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                localIp = ntohl(info.ipi_addr.s_addr);
            }
        }
        IPv4Endpoint sender{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
        // The view points into buffer_, which the next read overwrites, so the callback must copy
        // whatever it keeps.
        if (onDatagram_) onDatagram_(ByteView(buffer_.data(), static_cast<size_t>(n)), sender, localIp);
    }
}

void UdpListener::send(ByteView data, const IPv4Endpoint& to, uint32_t localIp) {
    if (!socket_.is_open()) return;
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_addr.s_addr = htonl(to.ip);
    dest.sin_port = htons(to.port);
    iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))]{};
    msghdr msg{};
    msg.msg_name = &dest;
    msg.msg_namelen = sizeof dest;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (localIp != 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        // On sending, ipi_spec_dst names the source address; the interface index stays 0, which
        // leaves the choice of interface to routing.
        info.ipi_spec_dst.s_addr = htonl(localIp);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    // Only an interrupted call is repeated; after another error the datagram is given up without a
    // report.
    while (::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT) < 0 && errno == EINTR) {
    }
}

void UdpListener::close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
}

}  // namespace pelix
