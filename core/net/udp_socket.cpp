#include "core/net/udp_socket.h"

#include "core/support/clock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace pelix {

namespace {

constexpr int kBufferBytes = 16 * 1024 * 1024;
constexpr size_t kReceiveBufferBytes = 65536;
// Interactive video traffic class: DSCP AF41, as commonly used for real-time conferencing media.
constexpr int kTrafficClass = 0x88;

std::string describePosix(int error) {
    std::string text = std::generic_category().message(error);
    return text + " (POSIX " + std::to_string(error) + ")";
}

sockaddr_in socketAddress(const IPv4Endpoint& endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(endpoint.ip);
    address.sin_port = htons(endpoint.port);
    return address;
}

}  // namespace

UDPSocketError::UDPSocketError(int posixError, const std::string& action)
    : std::system_error(posixError, std::generic_category(), action),
      text_(action + ": " + describePosix(posixError)) {}

// What the receive thread needs, held by the thread as long as it runs, so that the socket may
// be destroyed from any thread, its own receive thread included.
struct UDPSocket::Shared {
    int fd = -1;
    std::atomic<bool> closed{false};

    ~Shared() {
        if (fd >= 0) ::close(fd);
    }
};

UDPSocket::UDPSocket(uint16_t port) : shared_(std::make_shared<Shared>()) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) throw UDPSocketError(errno, "Không tạo được socket UDP");
    shared_->fd = fd;

    // Best effort: a refused option changes nothing else.
    // The forced forms pass the system's ceiling (net.core.rmem_max, often 208 KB: a few
    // milliseconds of file data) where the process may; the plain ones are capped by it.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kBufferBytes, sizeof kBufferBytes) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBufferBytes, sizeof kBufferBytes);
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kBufferBytes, sizeof kBufferBytes) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBufferBytes, sizeof kBufferBytes);
    }
    ::setsockopt(fd, IPPROTO_IP, IP_TOS, &kTrafficClass, sizeof kTrafficClass);
    timeval timeout{0, 300'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    sockaddr_in address = socketAddress(IPv4Endpoint{INADDR_ANY, port});
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // The descriptor is closed by shared_ when the constructor unwinds.
        throw UDPSocketError(errno, "Không mở được cổng UDP " + std::to_string(port));
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) port_ = ntohs(bound.sin_port);
}

UDPSocket::~UDPSocket() {
    shared_->closed = true;
    // Wakes a receive that is waiting for traffic, so the thread ends now rather than after its
    // time-out; sending is unaffected.
    ::shutdown(shared_->fd, SHUT_RD);
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // destroyed from its own callback: the thread ends after it returns
    } else {
        thread_.join();
    }
}

int UDPSocket::fd() const { return shared_->fd; }

void UDPSocket::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([shared = shared_, handler = onPacket, batchHandler = onBatch] {
        pthread_setname_np(pthread_self(), "plxr.udp");
        // One receive buffer per batch slot, reused for every read.
        std::vector<Bytes> buffers(kBatchSize, Bytes(kReceiveBufferBytes));
        std::vector<iovec> iovs(kBatchSize);
        std::vector<sockaddr_in> senders(kBatchSize);
        std::vector<mmsghdr> messages(kBatchSize);
        std::vector<Datagram> batch;
        batch.reserve(kBatchSize);
        while (!shared->closed) {
            for (size_t i = 0; i < kBatchSize; ++i) {
                iovs[i] = iovec{buffers[i].data(), buffers[i].size()};
                messages[i] = mmsghdr{};
                messages[i].msg_hdr.msg_name = &senders[i];
                messages[i].msg_hdr.msg_namelen = sizeof senders[i];
                messages[i].msg_hdr.msg_iov = &iovs[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            // Waits (up to the receive time-out) for the first datagram only, then takes whatever
            // else is already queued.
            const int n = ::recvmmsg(shared->fd, messages.data(), static_cast<unsigned>(kBatchSize), MSG_WAITFORONE,
                                     nullptr);
            if (n <= 0 || shared->closed) continue;
            const uint64_t receivedAt = Clock::nowUs();
            batch.clear();
            for (int i = 0; i < n; ++i) {
                const size_t length = messages[i].msg_len;
                if (length == 0 || senders[i].sin_family != AF_INET) continue;
                batch.push_back(Datagram{Bytes(buffers[i].begin(), buffers[i].begin() + length),
                                         IPv4Endpoint{ntohl(senders[i].sin_addr.s_addr), ntohs(senders[i].sin_port)},
                                         receivedAt});
            }
            if (batch.empty()) continue;
            if (batchHandler) {
                batchHandler(batch);
            } else if (handler) {
                for (auto& d : batch) handler(std::move(d.bytes), d.from);
            }
        }
    });
}

bool UDPSocket::send(ByteView bytes, const IPv4Endpoint& to) const {
    const sockaddr_in address = socketAddress(to);
    const ssize_t sent = ::sendto(shared_->fd, bytes.data(), bytes.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return sent >= 0 && static_cast<size_t>(sent) == bytes.size();
}

namespace {

// UDP segmentation offload: one message carries a run of equal-length datagrams (the last may be
// shorter) and the kernel cuts it into separate datagrams, so a burst of file data costs one trip
// through the stack per 64 KB instead of one per datagram. Receivers see ordinary datagrams.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65'000;
// Cleared for good when the kernel refuses segmentation (too old, or no checksum offload on the
// way out); sending then goes on one datagram per message.
std::atomic<bool> segmentationWorks{true};

// One message of the batch: datagrams [first, first + count).
struct Run {
    size_t first;
    size_t count;
};

// Splits datagrams into runs a segmented message may carry: equal lengths, the last at most as
// long, within the kernel's limits.
std::vector<Run> segmentRuns(std::span<const Bytes> datagrams, size_t from, size_t maxRuns) {
    std::vector<Run> runs;
    size_t i = from;
    while (i < datagrams.size() && runs.size() < maxRuns) {
        const size_t size = datagrams[i].size();
        size_t count = 1, bytes = size;
        while (i + count < datagrams.size() && count < kMaxSegments) {
            const size_t next = datagrams[i + count].size();
            if (next > size || bytes + next > kMaxSegmentedBytes) break;
            ++count;
            bytes += next;
            if (next < size) break;
        }
        runs.push_back(Run{i, count});
        i += count;
    }
    return runs;
}

}  // namespace

size_t UDPSocket::sendMany(std::span<const Bytes> datagrams, const IPv4Endpoint& to) const {
    constexpr size_t kBatch = 64;
    sockaddr_in address = socketAddress(to);
    size_t done = 0;
    std::vector<iovec> iov;
    iov.reserve(datagrams.size());
    for (const Bytes& d : datagrams) iov.push_back(iovec{const_cast<uint8_t*>(d.data()), d.size()});
    while (done < datagrams.size()) {
        const bool segmented = segmentationWorks.load(std::memory_order_relaxed) && datagrams.size() - done > 1;
        std::vector<Run> runs;
        if (segmented) {
            runs = segmentRuns(datagrams, done, kBatch);
        } else {
            for (size_t i = done; i < datagrams.size() && runs.size() < kBatch; ++i) runs.push_back(Run{i, 1});
        }
        mmsghdr headers[kBatch] = {};
        alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(uint16_t))] = {};
        for (size_t m = 0; m < runs.size(); ++m) {
            msghdr& h = headers[m].msg_hdr;
            h.msg_name = &address;
            h.msg_namelen = sizeof address;
            h.msg_iov = &iov[runs[m].first];
            h.msg_iovlen = runs[m].count;
            if (runs[m].count > 1) {
                h.msg_control = control[m];
                h.msg_controllen = sizeof control[m];
                cmsghdr* c = CMSG_FIRSTHDR(&h);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                const auto size = static_cast<uint16_t>(datagrams[runs[m].first].size());
                std::memcpy(CMSG_DATA(c), &size, sizeof size);
            }
        }
        const int sent = ::sendmmsg(shared_->fd, headers, static_cast<unsigned>(runs.size()), 0);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (segmented && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
                segmentationWorks = false;
                continue;
            }
            // A full socket buffer or an unreachable peer: what is left is lost, as with sendto.
            return done;
        }
        for (int m = 0; m < sent; ++m) done += runs[static_cast<size_t>(m)].count;
        if (static_cast<size_t>(sent) < runs.size()) return done;
    }
    return done;
}

}  // namespace pelix
