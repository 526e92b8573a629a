// The service's WebSocket side in-process, with its limits shortened: the time-outs that end
// connections that stall, and the cut of clients that stop reading.

#include "server/rendezvous_server.h"

#include "service_clients.h"
#include "signed_messages.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <string>
#include <thread>

namespace pelix {
namespace {

constexpr auto kListenerWait = 10s;

// A RendezvousServer on a free loopback port, run by a thread of its own.
class ServerThread {
public:
    explicit ServerThread(WebSocketLimits limits) {
        RendezvousOptions options;
        options.port = 0;
        options.limitConnects = false;
        options.webSocket = limits;
        server_ = std::make_unique<RendezvousServer>(io_, options);
        server_->start();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ServerThread() {
        boost::asio::post(io_, [this] { server_->stop(); });
        thread_.join();
    }
    uint16_t port() const { return server_->port(); }

private:
    boost::asio::io_context io_{1};
    std::unique_ptr<RendezvousServer> server_;
    std::thread thread_;
};

// A raw TCP connection to the service that writes what it is told and never reads until asked.
class RawTcp {
public:
    explicit RawTcp(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
            throw std::runtime_error("tcp connect");
    }
    ~RawTcp() { ::close(fd_); }
    RawTcp(const RawTcp&) = delete;
    RawTcp& operator=(const RawTcp&) = delete;

    void write(const std::string& text) { ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }

    // Upgrades to WebSocket and sends one binary message (below 126 bytes).
    bool upgrade(const Bytes& message = {}) {
        write("GET /pelix-remote/ws?batch=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
              "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n\r\n");
        std::string answer;
        char c;
        pollfd p{fd_, POLLIN, 0};
        while (answer.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 5000) > 0 && ::recv(fd_, &c, 1, 0) == 1)
            answer += c;
        if (answer.find(" 101 ") == std::string::npos) return false;
        if (!message.empty()) {
            const uint8_t mask[4] = {9, 8, 7, 6};
            std::string frame = {'\x82', static_cast<char>(0x80 | message.size())};
            frame.append(reinterpret_cast<const char*>(mask), 4);
            for (size_t i = 0; i < message.size(); ++i) frame += static_cast<char>(message[i] ^ mask[i % 4]);
            write(frame);
        }
        return true;
    }

    // Reads (and drops) everything until the service ends the connection; how long that took, or
    // none when it did not within the time.
    std::optional<std::chrono::milliseconds> endsWithin(std::chrono::milliseconds timeout) {
        using std::chrono::steady_clock;
        auto start = steady_clock::now();
        auto deadline = start + timeout;
        char buffer[4096];
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) {
                return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start);
            }
        }
    }

private:
    int fd_ = -1;
};

// A connection that stalls before its upgrade is ended by the handshake time-out, one that falls
// silent after it by the idle time-out (the service's ping goes unanswered); neither waits for the
// much longer registration check.
TEST(WebSocketListener, StalledConnectionsEndAtTheirTimeOuts) {
    WebSocketLimits limits;
    limits.handshakeTimeout = 1500ms;
    limits.idleTimeout = 2000ms;
    limits.registerTimeout = 60s;
    ServerThread server(limits);

    struct Case {
        std::string name;
        std::function<void(RawTcp&)> stall;
        std::chrono::milliseconds timeout;
    };
    const std::vector<Case> cases = {
        {"silent from the start", [](RawTcp&) {}, limits.handshakeTimeout},
        {"request left unfinished", [](RawTcp& c) { c.write("GET /pelix-remote/ws HTTP/1.1\r\nHost: x\r\n"); },
         limits.handshakeTimeout},
        {"silent after the upgrade", [](RawTcp& c) { ASSERT_TRUE(c.upgrade()); }, limits.idleTimeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawTcp connection(server.port());
        c.stall(connection);
        auto ended = connection.endsWithin(kListenerWait);
        ASSERT_TRUE(ended);
        EXPECT_GE(*ended, c.timeout * 9 / 10);
    }
}

// Past the total of bytes queued to all clients, the client with the most waiting is cut; one that
// reads is not.
TEST(WebSocketListener, SlowestReaderIsCutPastTheTotalQueued) {
    WebSocketLimits limits;
    limits.maxTotalQueuedBytes = 1024 * 1024;
    ServerThread server(limits);

    Identity silentKey, partnerKey, readerKey, readerPartnerKey;
    RawTcp silent(server.port());
    ASSERT_TRUE(silent.upgrade(makeRegister(silentKey, 610000001, wallClockMs())));
    WsTestClient reader(server.port(), "/pelix-remote/ws?batch=1");
    reader.send(makeRegister(readerKey, 610000002, wallClockMs()));
    ASSERT_TRUE(reader.receiveType(ServiceType::REGISTERED, kListenerWait));

    // A partner over UDP for each, with a session to relay into.
    auto partnerOf = [&](UdpTestClient& udp, Identity& key, uint32_t code, uint32_t target) -> SessionToken {
        udp.send(makeRegister(key, code, wallClockMs()), server.port());
        EXPECT_TRUE(udp.receiveType(ServiceType::REGISTERED, kListenerWait));
        udp.send(makeConnect(key, code, target, nonceOf(1), wallClockMs()), server.port());
        auto info = udp.receiveType(ServiceType::PEER_INFO, kListenerWait);
        EXPECT_TRUE(info);
        return info ? IntroductionMessage::decode(*info).token : SessionToken{};
    };
    UdpTestClient toSilent, toReader;
    const SessionToken silentToken = partnerOf(toSilent, partnerKey, 710000001, 610000001);
    const SessionToken readerToken = partnerOf(toReader, readerPartnerKey, 710000002, 610000002);

    // Far more than the total and what the system buffers for a connection, to each, in steps that
    // the reader keeps up with.
    for (int round = 0; round < 400; ++round) {
        for (int i = 0; i < 20; ++i) {
            toSilent.send(RelayFrame::encode(silentToken, RelayRole::viewer, Bytes(1200, 0x50)), server.port());
            toReader.send(RelayFrame::encode(readerToken, RelayRole::viewer, Bytes(1200, 0x50)), server.port());
        }
        while (reader.receive(1ms)) {
        }
    }
    // The silent client was cut: its machine has no route left, and its partner's frames are
    // answered with the end of the session. The reader's session goes on.
    toSilent.send(RelayFrame::encode(silentToken, RelayRole::viewer, Bytes{0x50}), server.port());
    EXPECT_TRUE(toSilent.receiveType(ServiceType::SESSION_END, kListenerWait));
    toReader.send(RelayFrame::encode(readerToken, RelayRole::viewer, Bytes{0x50}), server.port());
    EXPECT_FALSE(toReader.receiveType(ServiceType::SESSION_END, 200ms));
    EXPECT_FALSE(reader.waitForEnd(100ms));
}

}  // namespace
}  // namespace pelix
