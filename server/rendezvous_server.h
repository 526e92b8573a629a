#pragma once

#include "server/rendezvous_options.h"
#include "server/rendezvous_service.h"
#include "server/udp_listener.h"
#include "server/web_socket_listener.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <string>

namespace pelix {

// pelix-rendezvous put together: the UDP socket and the WebSocket listener on one port number,
// both feeding one RendezvousService, and its 100 ms tick. Everything runs on the thread that runs
// the io_context; construct, start and stop it there (or before that thread runs).
class RendezvousServer {
public:
    // Binds both sockets. Throws std::runtime_error with a sentence for the user when a port
    // cannot be bound or the TLS files cannot be read.
    RendezvousServer(boost::asio::io_context& io, const RendezvousOptions& options,
                     RendezvousService::Settings settings = {});
    ~RendezvousServer();
    RendezvousServer(const RendezvousServer&) = delete;
    RendezvousServer& operator=(const RendezvousServer&) = delete;

    void start();
    // Closes the sockets, closes the WebSocket connections with a closing handshake (cut after at
    // most 2 s) and stops the tick, so that io_context::run returns once they are done. Idempotent.
    void stop();

    void setUdpBlocked(bool blocked) { service_.setUdpBlocked(blocked); }
    bool udpBlocked() const { return service_.udpBlocked(); }

    uint16_t port() const { return udp_.port(); }
    // "LISTENING 127.0.0.1:44165 udp+ws", the line printed once both sockets are bound.
    std::string listeningLine() const;

    RendezvousService& service() { return service_; }

private:
    void deliver(const ServiceRoute& to, Bytes message);
    void armTick();

    boost::asio::io_context& io_;
    RendezvousOptions options_;
    RendezvousService service_;
    UdpListener udp_;
    std::unique_ptr<WebSocketListener> ws_;
    boost::asio::steady_timer tick_;
    boost::asio::steady_timer stopGuard_;
    bool stopping_ = false;
};

}  // namespace pelix
