#pragma once

#include "core/crypto/identity.h"
#include "core/net/udp_socket.h"
#include "core/net/web_socket_link.h"
#include "core/support/byte_codec.h"
#include "core/support/locked.h"
#include "core/support/repeated_line.h"
#include "core/wire/ipv4_endpoint.h"
#include "platform/serial_queue.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelix {

// Keeps this machine registered with the rendezvous service and carries every service message both
// ways. Prefers UDP to the service's endpoint through the engine's socket; when UDP does not answer
// it opens a WebSocket, registers there too, and closes it again once UDP has been stable for a
// while. Consumes REGISTERED, REJECTED, BATCH and type 0x05 itself; hands every other message to
// onMessage.
//
// A REJECTED is only as trustworthy as the datagram it came in, and anyone can send one that looks
// like the service's: so a "machine code taken" (code 1) is passed on only while the current code
// has not been confirmed by a REGISTERED over the same transport, each code at most once per
// kRegErrorIntervalUs, and repeated REJECTED lines are counted into one line per interval.
//
// Lives on the engine queue; only sendMany (any thread), start and registerNow (which queue their
// work) may be called elsewhere. Must be owned by a std::shared_ptr: its timer and callbacks hold it
// weakly.
class ServerLink : public std::enable_shared_from_this<ServerLink> {
public:
    enum class Route { none, udp, ws };
    static constexpr uint64_t kRegErrorIntervalUs = 10'000'000;

    struct Status {
        enum class State { online, connecting, offline };
        State state = State::connecting;
        bool viaUDP = false;  // meaningful only online

        static Status online(bool viaUDP) { return {State::online, viaUDP}; }
        static Status connecting() { return {State::connecting, false}; }
        static Status offline() { return {State::offline, false}; }
        bool isOnline() const { return state == State::online; }
        bool operator==(const Status& o) const {
            return state == o.state && (state != State::online || viaUDP == o.viaUDP);
        }
        // "online(viaUDP: true)", "online(viaUDP: false)", "connecting", "offline".
        std::string text() const;
    };

    struct Settings {
        std::optional<IPv4Endpoint> udpServer;
        std::optional<std::string> wsURL;
        bool allowUDP = false;  // callers pass true only with a udpServer
        bool allowWS = false;   // callers pass true only with a wsURL
        std::function<uint32_t()> deviceId;
        std::function<std::vector<IPv4Endpoint>()> localCandidates;
        WebSocketSettings webSocket;
    };

    ServerLink(SerialQueue& queue, UDPSocket& socket, const Identity& identity, Settings settings);
    ~ServerLink();

    // Callbacks, called on the queue from the operation that causes them.
    std::function<void(ByteView)> onMessage;
    std::function<void(Status)> onStatus;
    std::function<void(uint8_t)> onRegError;

    // Starts the 250 ms tick, the first run at once. Any thread.
    void start();
    // The owner's ending, on the queue: no more ticks, the WebSocket dropped without a report, and
    // start and registerNow do nothing from now on. Sends from other threads still go out by UDP
    // until the link is destroyed.
    void stop();
    // A fresh REGISTER on every working transport now (after the machine code changed). Any thread.
    void registerNow();
    // One received service message; viaUDP tells the transport. On the queue.
    void handle(ByteView data, bool viaUDP);
    // Sends each message by the current route. Any thread.
    void sendMany(const std::vector<Bytes>& packets);

    // On the queue.
    Status status() const { return status_; }
    std::optional<IPv4Endpoint> publicEndpoint() const { return publicEndpoint_; }
    const std::optional<IPv4Endpoint>& udpServer() const { return settings_.udpServer; }
    Route route() const { return route_.get(); }

    // The tick with an explicit time, and the clock that every other step reads; for tests.
    void tick(uint64_t now);
    void setClockForTest(std::function<uint64_t()> clock) { clock_ = std::move(clock); }
    // Marks the link started at the given time without starting its timer; for tests.
    void beginForTest(uint64_t now) {
        started_ = true;
        startedAt_ = now;
    }
    Bytes makeRegister();
    // Runs in each flush step on the WebSocket send queue while the step holds the link, before
    // the flush; for tests. Set before anything is sent.
    void holdFlushForTest(std::function<void()> hold) { flushHoldForTest_ = std::move(hold); }
    // Makes each WebSocket link from its complete URL instead of connecting; for tests.
    using WebSocketFactory = std::function<std::shared_ptr<WebSocketLink>(const std::string& url)>;
    void setWebSocketFactoryForTest(WebSocketFactory make) { webSocketFactory_ = std::move(make); }

    // The WebSocket URL with the query item batch=1 appended after any it already has.
    static std::string withBatchQuery(const std::string& url);
    // The URL as written to the log: without user information and without the query.
    static std::string redactedURL(const std::string& url);

private:
    bool udpConfirmed(uint64_t now) const;
    // Whether the service has answered the current machine code with REGISTERED over the transport.
    bool codeConfirmed(bool viaUDP) const;
    void handleRejected(ByteView data, bool viaUDP);
    void refreshStatus(uint64_t now);
    void openWS(uint64_t now);
    void sendWS(const std::vector<Bytes>& packets);
    void flushWS();
    void closeWS();
    void wsOpened(const std::shared_ptr<WebSocketLink>& link);
    void wsFailed(const std::shared_ptr<WebSocketLink>& link, const std::string& reason);
    void handleRegistered(ByteView data, bool viaUDP);
    std::shared_ptr<WebSocketLink> currentLink() const { return wsLinkRef_.get(); }

    SerialQueue& q_;
    UDPSocket& socket_;
    const Identity& identity_;
    Settings settings_;
    std::function<uint64_t()> clock_;

    Status status_ = Status::connecting();
    std::optional<IPv4Endpoint> publicEndpoint_;

    // Shared with the threads that send; each box is locked for one step, never two at once.
    Locked<Route> route_{Route::none};
    Locked<std::shared_ptr<WebSocketLink>> wsLinkRef_;
    Locked<bool> serverMulti_{false};
    Locked<std::vector<Bytes>> wsOut_;
    Locked<bool> wsFlushScheduled_{false};
    std::unique_ptr<SerialQueue> wsSendQueue_;

    uint64_t startedAt_ = 0;
    uint64_t udpConfirmedAt_ = 0;
    uint64_t lastUdpReg_ = 0;
    bool wsOpen_ = false;
    bool wsConnecting_ = false;
    uint64_t wsRegisteredAt_ = 0;
    uint64_t wsOpenedAt_ = 0;
    uint64_t wsNextAttempt_ = 0;
    uint64_t wsBackoff_ = 1'000'000;
    uint64_t lastWsReg_ = 0;
    uint64_t lastWsPing_ = 0;
    uint64_t lastTs_ = 0;
    uint32_t udpConfirmedCode_ = 0;  // the machine code last answered with REGISTERED over UDP
    uint32_t wsConfirmedCode_ = 0;   // ... over a WebSocket
    std::map<uint8_t, uint64_t> regErrorAt_;  // when each REJECTED code was last passed on
    RepeatedLine rejectedLines_{kRegErrorIntervalUs};
    bool started_ = false;
    bool stopped_ = false;
    std::unique_ptr<RepeatingTimer> timer_;
    std::function<void()> flushHoldForTest_;
    WebSocketFactory webSocketFactory_;
};

}  // namespace pelix
