#pragma once

// Raw clients of the rendezvous service for its tests: a UDP socket on loopback and a WebSocket
// (plain or TLS). Every receive takes a time-out; nothing here can hang a test.

#include "core/byte_codec.h"
#include "core/ipv4_endpoint.h"
#include "core/service_messages.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace pelix {

using namespace std::chrono_literals;

class UdpTestClient {
public:
    UdpTestClient() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("udp bind");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        endpoint_ = IPv4Endpoint{ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
    }
    ~UdpTestClient() { ::close(fd_); }
    UdpTestClient(const UdpTestClient&) = delete;
    UdpTestClient& operator=(const UdpTestClient&) = delete;

    IPv4Endpoint endpoint() const { return endpoint_; }

    void send(ByteView data, uint16_t port, uint32_t ip = INADDR_LOOPBACK) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(ip);
        to.sin_port = htons(port);
        ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    // The next datagram, with its sender.
    std::optional<std::pair<Bytes, IPv4Endpoint>> receiveFrom(std::chrono::milliseconds timeout) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        Bytes buffer(65536);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<size_t>(n));
        return std::make_pair(std::move(buffer), IPv4Endpoint{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)});
    }

    std::optional<Bytes> receive(std::chrono::milliseconds timeout) const {
        auto r = receiveFrom(timeout);
        if (!r) return std::nullopt;
        return std::move(r->first);
    }

    // The next datagram of the given type, skipping others.
    std::optional<Bytes> receiveType(uint8_t type, std::chrono::milliseconds timeout) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto m = receive(left);
            if (m && !m->empty() && (*m)[0] == type) return m;
        }
    }

private:
    int fd_ = -1;
    IPv4Endpoint endpoint_;
};

// A WebSocket client kept on its own io_context, which only runs inside its calls. One read is
// always outstanding; received binary messages queue up until asked for.
template <class Next>
class WsTestClient {
public:
    static constexpr bool kTls = std::is_same_v<Next, boost::beast::ssl_stream<boost::beast::tcp_stream>>;

    // Connects to 127.0.0.1:port and upgrades with the given target. Throws on failure.
    template <class... Args>
    WsTestClient(uint16_t port, const std::string& target, Args&&... next) : ws_(io_, std::forward<Args>(next)...) {
        namespace asio = boost::asio;
        namespace beast = boost::beast;
        auto error = std::make_shared<std::optional<beast::error_code>>();
        beast::get_lowest_layer(ws_).async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                                   [error](const beast::error_code& ec) { *error = ec; });
        finish(*error, "connect");
        if constexpr (kTls) {
            error->reset();
            SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), "localhost");
            ws_.next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
            ws_.next_layer().async_handshake(asio::ssl::stream_base::client,
                                             [error](const beast::error_code& ec) { *error = ec; });
            finish(*error, "TLS handshake");
        }
        error->reset();
        ws_.async_handshake("127.0.0.1:" + std::to_string(port), target,
                            [error](const beast::error_code& ec) { *error = ec; });
        finish(*error, "WebSocket handshake");
        ws_.binary(true);
        armRead();
    }

    void send(Bytes message) {
        outbox_.push_back(std::move(message));
        auto done = std::make_shared<bool>(false);
        ws_.async_write(boost::asio::buffer(outbox_.back()),
                        [done](const boost::beast::error_code&, size_t) { *done = true; });
        runUntil([&] { return *done; }, 10s);
    }

    std::optional<Bytes> receive(std::chrono::milliseconds timeout) {
        runUntil([&] { return !inbox_.empty() || ended_; }, timeout);
        if (inbox_.empty()) return std::nullopt;
        Bytes m = std::move(inbox_.front());
        inbox_.pop_front();
        return m;
    }

    // The next service message of the given type, looking inside BATCH frames, skipping others.
    std::optional<Bytes> receiveType(uint8_t type, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            while (!unpacked_.empty()) {
                Bytes m = std::move(unpacked_.front());
                unpacked_.pop_front();
                if (!m.empty() && m[0] == type) return m;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto m = receive(left);
            if (!m) return std::nullopt;
            ++framesReceived_;
            if (!m->empty() && (*m)[0] == ServiceType::BATCH) {
                ++batchesReceived_;
                for (ByteView r : Batch::decode(*m)) unpacked_.emplace_back(r.begin(), r.end());
            } else {
                unpacked_.push_back(std::move(*m));
            }
        }
    }

    // Whether the service ended the connection within the time.
    bool waitForEnd(std::chrono::milliseconds timeout) {
        runUntil([&] { return ended_; }, timeout);
        return ended_;
    }

    size_t framesReceived() const { return framesReceived_; }
    size_t batchesReceived() const { return batchesReceived_; }

private:
    void finish(const std::optional<boost::beast::error_code>& error, const char* step) {
        runUntil([&] { return error.has_value(); }, 10s);
        if (!error) throw std::runtime_error(std::string(step) + ": timed out");
        if (*error) throw std::runtime_error(std::string(step) + ": " + error->message());
    }

    void armRead() {
        ws_.async_read(buffer_, [this](const boost::beast::error_code& ec, size_t) {
            if (ec) {
                ended_ = true;
                return;
            }
            auto data = buffer_.cdata();
            inbox_.emplace_back(static_cast<const uint8_t*>(data.data()),
                                static_cast<const uint8_t*>(data.data()) + data.size());
            buffer_.consume(buffer_.size());
            armRead();
        });
    }

    void runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return;
            if (io_.stopped()) io_.restart();
            io_.run_one_for(deadline - now);
        }
    }

    boost::asio::io_context io_;
    boost::beast::websocket::stream<Next> ws_;
    boost::beast::flat_buffer buffer_;
    std::deque<Bytes> inbox_;
    std::deque<Bytes> outbox_;
    std::deque<Bytes> unpacked_;
    bool ended_ = false;
    size_t framesReceived_ = 0;
    size_t batchesReceived_ = 0;
};

using PlainWsClient = WsTestClient<boost::beast::tcp_stream>;
using TlsWsClient = WsTestClient<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

}  // namespace pelix
