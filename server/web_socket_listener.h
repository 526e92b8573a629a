#pragma once

#include "core/support/byte_codec.h"
#include "core/wire/ipv4_endpoint.h"
#include "server/web_socket_limits.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace pelix {

// The service's WebSocket side: a TCP listener whose connections upgrade to WebSocket (over TLS
// when a context is given), on any request path. Each connection carries binary service
// messages, one per WebSocket message; text messages are ignored. Outgoing messages queue per
// connection with one write at a time; on a connection opened with the query item "batch=1"
// queued messages leave packed into BATCH frames. A connection whose reader falls behind by more
// than kMaxQueuedBytes (kMaxPendingQueuedBytes before it is registered) loses the newer messages,
// as a congested UDP path would; and when the bytes waiting for all connections together pass
// Limits::maxTotalQueuedBytes, the connections with the most waiting are closed until they fit, so
// that clients who stop reading cannot make the service hold their partners' traffic in memory.
//
// Floods: a connection must carry a registered machine (Callbacks::isRegistered) within
// Limits::registerTimeout of its acceptance and at every check after, else it is closed;
// connections not yet registered are limited per source address, all connections in number
// (Limits::maxConnections), and the bytes of unfinished incoming messages per connection
// (kMaxMessageSize) and in all (kMaxHeldBytes).
// Refusals and closings of connections that never registered are counted and logged by
// logSummary(), not one line each.
// Lives on the io_context's one thread.
class WebSocketListener {
public:
    static constexpr size_t kMaxMessageSize = 64 * 1024;  // BATCH frames are written up to 60,000 bytes
    static constexpr size_t kMaxHeldBytes = 32 * 1024 * 1024;
    static constexpr size_t kMaxQueuedBytes = 8 * 1024 * 1024;
    static constexpr size_t kMaxPendingQueuedBytes = 64 * 1024;
    static constexpr size_t kMaxPendingPerAddress = 16;
    static constexpr std::chrono::seconds kSummaryInterval{5};

    using Limits = WebSocketLimits;

    struct Callbacks {
        std::function<void(uint64_t connection, const IPv4Endpoint& peer)> onOpen;
        std::function<void(uint64_t connection, const IPv4Endpoint& peer, ByteView message)> onMessage;
        std::function<void(uint64_t connection, const std::string& reason)> onClose;  // after onOpen only
        // Whether a registered machine uses the connection; without it every connection passes.
        std::function<bool(uint64_t connection)> isRegistered;
    };

    struct Counters {
        uint64_t refusedOverTotal = 0;       // accepted and closed at once: maxConnections reached
        uint64_t refusedOverAddress = 0;     // ... kMaxPendingPerAddress reached for the address
        uint64_t closedUnregistered = 0;     // closed by the registration check
        uint64_t closedOverHeld = 0;         // closed for pushing the bytes held past kMaxHeldBytes
        uint64_t closedOverQueued = 0;       // closed as the slowest reader past maxTotalQueuedBytes
        uint64_t endedUnregistered = 0;      // every connection that ended without registering
        uint64_t total() const {
            return refusedOverTotal + refusedOverAddress + closedUnregistered + closedOverHeld + closedOverQueued +
                   endedUnregistered;
        }
    };

    // Throws boost::system::system_error when the port cannot be bound. tls may be null (plain ws).
    WebSocketListener(boost::asio::io_context& io, uint32_t bindIp, uint16_t port,
                      std::shared_ptr<boost::asio::ssl::context> tls, Limits limits = {});
    ~WebSocketListener();
    WebSocketListener(const WebSocketListener&) = delete;
    WebSocketListener& operator=(const WebSocketListener&) = delete;

    void start(Callbacks callbacks);
    // Queues one message for the connection; dropped when the connection is gone.
    void send(uint64_t connection, Bytes message);
    // Stops accepting and closes every connection ("going away").
    void close();
    // Ends every connection at once, without the closing handshake (when a graceful close hangs).
    void abortAll();

    uint16_t port() const { return port_; }
    bool secure() const { return tls_ != nullptr; }
    size_t connectionCount() const;
    // Bytes of incoming messages received but not yet complete, over all connections.
    size_t heldBytes() const;
    // Bytes of outgoing messages not yet written, over all connections.
    size_t queuedBytes() const;
    const Limits& limits() const;
    const Counters& counters() const;
    // One line with the counters when they changed and the last line is kSummaryInterval old.
    void logSummary();

    class Connection;
    struct Hub;

private:
    void accept();

    boost::asio::io_context& io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
    std::shared_ptr<boost::asio::ssl::context> tls_;
    std::shared_ptr<Hub> hub_;
    uint16_t port_ = 0;
    bool closed_ = false;
};

}  // namespace pelix
