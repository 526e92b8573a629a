#pragma once

#include "core/byte_codec.h"
#include "core/ipv4_endpoint.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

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
// than kMaxQueuedBytes loses the newer messages, as a congested UDP path would.
// Lives on the io_context's one thread.
class WebSocketListener {
public:
    static constexpr size_t kMaxMessageSize = 1024 * 1024;
    static constexpr size_t kMaxQueuedBytes = 8 * 1024 * 1024;

    struct Callbacks {
        std::function<void(uint64_t connection, const IPv4Endpoint& peer)> onOpen;
        std::function<void(uint64_t connection, const IPv4Endpoint& peer, ByteView message)> onMessage;
        std::function<void(uint64_t connection, const std::string& reason)> onClose;  // after onOpen only
    };

    // Throws boost::system::system_error when the port cannot be bound. tls may be null (plain ws).
    WebSocketListener(boost::asio::io_context& io, uint32_t bindIp, uint16_t port,
                      std::shared_ptr<boost::asio::ssl::context> tls);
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

    class Connection;
    struct Hub;

private:
    void accept();

    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
    std::shared_ptr<boost::asio::ssl::context> tls_;
    std::shared_ptr<Hub> hub_;
    uint16_t port_ = 0;
    bool closed_ = false;
};

}  // namespace pelix
