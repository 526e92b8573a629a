/*
 * Joins the UDP and WebSocket listeners to one RendezvousService. Messages from both go into the
 * service with a route that says where they came from, and the service's answers come back through
 * deliver(), which picks the transport from that route. A short timer drives the service's
 * periodic work. Construction opens the ports and throws when it cannot, start() then begins
 * handling, and stop() closes everything within a bounded time. The handlers share the stopping_
 * flag without a lock, so the io_context must be run by one thread.
 */
#include "server/rendezvous_server.h"

#include "core/support/clock.h"
#include "core/support/log.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/system/system_error.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>

namespace pelix {
namespace {

namespace asio = boost::asio;

constexpr auto kTickInterval = std::chrono::milliseconds(100);
constexpr auto kCloseGrace = std::chrono::seconds(2);
// Descriptors the process needs besides its WebSocket connections: the two listening sockets, the
// standard streams, the log and what the libraries open.
constexpr size_t kSpareDescriptors = 64;

std::string endpointText(uint32_t ip, uint16_t port) { return IPv4Endpoint{ip, port}.description(); }

// Returns null without a certificate file, which leaves the WebSocket unencrypted. Loading the
// files here makes an unreadable certificate or key fail at construction rather than at the first
// connection.
std::shared_ptr<asio::ssl::context> makeTlsContext(const RendezvousOptions& options) {
    if (options.certFile.empty()) return nullptr;
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    try {
        context->use_certificate_chain_file(options.certFile);
        context->use_private_key_file(options.keyFile, asio::ssl::context::pem);
    } catch (const std::exception& e) {
        throw std::runtime_error("Không đọc được chứng chỉ hoặc khoá TLS: " + std::string(e.what()));
    }
    return context;
}

// The WebSocket connection cap that the process's descriptor limit can hold: the soft limit is
// raised towards what the wanted cap needs (as far as the hard limit allows), and the cap lowered
// to what it then holds. Without it, connections past the limit fail to be accepted ("Too many open
// files") again and again instead of being refused by the count.
size_t fitConnectionsToDescriptors(size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
    // Example: 1000 wanted connections need 1064 descriptors. With a soft limit of 256 and a hard
    // limit of 4096 the soft limit becomes 1064 and all 1000 fit; with a hard limit of 512 it
    // becomes 512 and 448 fit.
    const rlim_t needed = static_cast<rlim_t>(wanted + kSpareDescriptors);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
        // limit changes only when the system took the new value, so the count below rests on the
        // limit in force.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    size_t fits = wanted;
    if (limit.rlim_cur != RLIM_INFINITY) {
        // The comparison guards the unsigned subtraction against wrapping; at 64 descriptors or
        // fewer one connection is still allowed.
        const size_t usable = limit.rlim_cur > kSpareDescriptors ? limit.rlim_cur - kSpareDescriptors : 1;
        fits = std::min(wanted, usable);
    }
    Log::info("Giới hạn mô tả tệp: " +
              (limit.rlim_cur == RLIM_INFINITY ? std::string("không giới hạn") : std::to_string(limit.rlim_cur)) +
              ", nhận tối đa " + std::to_string(fits) + " kết nối WebSocket");
    return fits;
}

// Adds the address and port to the system's reason, since main shows only the exception's text
// after FAILED.
UdpListener openUdp(asio::io_context& io, const RendezvousOptions& options) {
    auto failed = [&](const std::string& reason) {
        return std::runtime_error("Không mở được cổng UDP " + endpointText(options.bindIp, options.port) + ": " +
                                  reason);
    };
    try {
        return UdpListener(io, options.bindIp, options.port);
    } catch (const boost::system::system_error& e) {
        throw failed(e.code().message());
    } catch (const std::system_error& e) {
        throw failed(e.code().message());
    }
}

}  // namespace

RendezvousServer::RendezvousServer(asio::io_context& io, const RendezvousOptions& options,
                                   RendezvousService::Settings settings)
    : io_(io),
      options_(options),
      service_(
          [&] {
              // The caller's settings and the command line are merged: either can switch the
              // CONNECT limit off or start with UDP blocked, while the relay loss is replaced only
              // by an option above 0.
              settings.limitConnects = settings.limitConnects && options.limitConnects;
              settings.udpBlocked = settings.udpBlocked || options.blockUdp;
              if (options.relayLoss > 0) settings.relayLoss = options.relayLoss;
              return std::move(settings);
          }(),
          [this](const ServiceRoute& to, Bytes message) { deliver(to, std::move(message)); }),
      udp_(openUdp(io, options)),
      tick_(io),
      stopGuard_(io) {
    auto tls = makeTlsContext(options);
    WebSocketLimits limits = options.webSocket;
    limits.maxConnections = fitConnectionsToDescriptors(limits.maxConnections);
    try {
        // Uses the port the UDP listener reports, so that both transports share one number.
        ws_ = std::make_unique<WebSocketListener>(io, options.bindIp, udp_.port(), std::move(tls), limits);
    } catch (const boost::system::system_error& e) {
        throw std::runtime_error("Không mở được cổng TCP " + endpointText(options.bindIp, options.port) +
                                 " cho WebSocket: " + e.code().message());
    }
}

RendezvousServer::~RendezvousServer() = default;

// The callbacks capture this, so the server must outlive any run of the io_context that can still
// call them.
void RendezvousServer::start() {
    udp_.start([this](ByteView data, const IPv4Endpoint& from, uint32_t localIp) {
        service_.handle(data, ServiceRoute::udp(from, localIp), Clock::nowUs());
    });
    WebSocketListener::Callbacks callbacks;
    callbacks.onMessage = [this](uint64_t connection, const IPv4Endpoint& peer, ByteView message) {
        service_.handle(message, ServiceRoute::webSocket(connection, peer), Clock::nowUs());
    };
    callbacks.isRegistered = [this](uint64_t connection) { return service_.hasMachineOn(connection); };
    callbacks.onClose = [this](uint64_t connection, const std::string&) {
        service_.connectionClosed(connection);
        // While stopping, the last connection to close cancels the grace timer, so io.run() can
        // return without waiting out the 2 seconds.
        if (stopping_ && ws_->connectionCount() == 0) stopGuard_.cancel();
    };
    ws_->start(std::move(callbacks));
    armTick();
    Log::info("Đang nghe UDP và " + std::string(ws_->secure() ? "WebSocket TLS" : "WebSocket") + " tại " +
              endpointText(options_.bindIp, port()) + (options_.limitConnects ? "" : " (không giới hạn CONNECT)") +
              (service_.udpBlocked() ? " (UDP đang tắt)" : ""));
}

std::string RendezvousServer::listeningLine() const {
    return "LISTENING " + endpointText(options_.bindIp, port()) + (ws_->secure() ? " udp+wss" : " udp+ws");
}

// Re-arms only after the work is done, so the period is 100 ms plus the time the tick took and
// ticks cannot pile up.
void RendezvousServer::armTick() {
    tick_.expires_after(kTickInterval);
    tick_.async_wait([this](const boost::system::error_code& ec) {
        // stopping_ is tested as well because cancelling does not reach a wait that has already
        // finished and whose handler is queued.
        if (ec || stopping_) return;
        service_.tick(Clock::nowUs());
        ws_->logSummary();
        armTick();
    });
}

void RendezvousServer::deliver(const ServiceRoute& to, Bytes message) {
    // Answers the service produces once stopping has begun are dropped, as the listeners are being
    // closed.
    if (stopping_) return;
    if (to.kind == ServiceRoute::Kind::udp) {
        udp_.send(message, to.remote, to.localIp);
    } else {
        ws_->send(to.connection, std::move(message));
    }
}

void RendezvousServer::stop() {
    if (stopping_) return;
    // Set before anything is closed, because deliver(), the tick and onClose read it while the
    // closing goes on. It also makes a second call return at once.
    stopping_ = true;
    // Logged before the connections close, since their onClose handlers tell the service and the
    // counts could change.
    Log::info("Dừng dịch vụ: " + std::to_string(service_.machineCount()) + " máy, " +
              std::to_string(service_.sessionCount()) +
              " phiên, đã chuyển tiếp frames=" + std::to_string(service_.counters().relayedFrames));
    tick_.cancel();
    udp_.close();
    ws_->close();
    // With no connection left there is nothing to wait for, and arming the guard would only hold
    // io.run() open for 2 seconds.
    if (ws_->connectionCount() == 0) return;
    stopGuard_.expires_after(kCloseGrace);
    stopGuard_.async_wait([this](const boost::system::error_code& ec) {
        if (ec) return;
        // Reached only when the grace period ran out with the guard not cancelled; connections
        // that have not finished closing are then cut off.
        ws_->abortAll();
    });
}

}  // namespace pelix
