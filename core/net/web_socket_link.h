#pragma once

#include "core/support/byte_codec.h"
#include "platform/serial_queue.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace pelix {

// Connection settings the owner may change; the defaults are those of the rendezvous link.
struct WebSocketSettings {
    // A PEM file of further certificate authorities trusted besides the system's store (tests use
    // it for a certificate made on the spot). Verification itself is never switched off.
    std::string extraCAFile;
    // Longest time from start() until the link is ready (name lookup, TCP, TLS and the upgrade),
    // and longest wait for the service to end the connection after its close frame.
    std::chrono::milliseconds connectTimeout{10'000};
};

// One WebSocket client connection to a "ws" or "wss" URL; a new link is made for every attempt and
// never reused. Binary messages only; messages above 1 MiB end the link.
//
// The connection lives on the serial queue passed in, and onOpen, onMessage and onClose run only
// there. onClose is called at most once, with one of the reasons "chưa có đường mạng: …",
// "lỗi …", "nhận lỗi …", "máy chủ đóng kết nối", "kết nối kết thúc" or "đã đóng". Once the link
// has ended, or its owner has called cancel() or released it, nothing more is reported.
//
// send() and ping() may be called from any thread. Writes leave one at a time in the order they
// were made on each thread; what is sent before the link is ready waits and goes out once it is.
// At most kMaxQueuedBytes of messages wait: past that a message is dropped, as a congested network
// path would drop it, so a service that stops reading cannot make the program's memory grow.
// Whether a write succeeds is not reported: a broken connection shows through onClose.
//
// Must be owned by a std::shared_ptr (the connection refers back to it weakly). The queue must
// outlive the link. start, send, ping and cancel are virtual so that the tests of the link's owner
// can stand in for the connection.
class WebSocketLink : public std::enable_shared_from_this<WebSocketLink> {
public:
    static constexpr size_t kMaxQueuedBytes = 8 * 1024 * 1024;

    WebSocketLink(std::string url, SerialQueue& queue, WebSocketSettings settings = {});
    virtual ~WebSocketLink();
    WebSocketLink(const WebSocketLink&) = delete;
    WebSocketLink& operator=(const WebSocketLink&) = delete;

    // Set before start(); called on the queue.
    std::function<void()> onOpen;
    std::function<void(Bytes)> onMessage;
    std::function<void(const std::string& reason)> onClose;

    // Begins connecting. Call once.
    virtual void start();

    // One complete binary message.
    virtual void send(Bytes bytes);
    // A ping frame without payload; the pong is ignored.
    virtual void ping();

    // The owner's shut-down: marks the link finished and cancels the connection without any
    // further report, onClose included. Any thread; idempotent.
    virtual void cancel();

    bool finished() const { return finished_; }
    const std::string& url() const { return url_; }

private:
    class Connection;

    // Reports from the connection, on the queue; each does nothing once the link is finished.
    void reportOpen();
    void reportMessage(Bytes bytes);
    void finishWith(const std::string& reason);

    std::string url_;
    SerialQueue& queue_;
    std::shared_ptr<Connection> conn_;
    std::atomic<bool> finished_{false};
    std::atomic<bool> started_{false};
};

}  // namespace pelix
