#pragma once

#include "core/config/config_store.h"
#include "core/config/options.h"
#include "core/crypto/identity.h"
#include "core/net/datagram_backlog.h"
#include "core/net/network.h"
#include "core/net/udp_socket.h"
#include "core/session/engine_delegate.h"
#include "core/session/peer_path.h"
#include "core/session/peer_session.h"
#include "core/session/server_link.h"
#include "core/session/session_media.h"
#include "core/support/byte_codec.h"
#include "core/support/repeated_line.h"
#include "core/wire/service_messages.h"
#include "platform/main_queue.h"
#include "platform/serial_queue.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace pelix {

class SessionFiles;

// The network core of both roles. Owns the UDP socket, the rendezvous link, this machine's identity
// and every peer session (by token, and by session id once established), the viewer's outstanding
// connect request, the host password-key cache and the wrong-password lock-out. Routes every
// datagram and every service message; sends batches of sealed packets directly or as relay frames;
// reports to one EngineDelegate on the main thread.
//
// All state lives on the process-wide engine queue "plxr.net", except what construction fixes.
// Owned by a std::shared_ptr: every callback it hands out holds it weakly. It must outlive the use
// of its sessions: a session refers to it without owning it, and the engine's destruction detaches
// every session it still holds.
class Engine : public std::enable_shared_from_this<Engine> {
public:
    static constexpr uint32_t kdfIterations = 120'000;
    // Host sessions that are not yet established, in all and per viewer machine, so that a burst
    // of INCOMING cannot make this machine punch at unbounded addresses. A new introduction over
    // either bound makes room by closing an older opening session (makeRoomForOpening), never by
    // being refused: refusing the newest let anyone who knows this machine's code keep its real
    // viewers out with a few requests that never say hello.
    static constexpr size_t kMaxOpeningSessions = 8;
    static constexpr size_t kMaxOpeningPerPeer = 2;
    // Invalid HELLOs get one line per interval; the rest are counted.
    static constexpr uint64_t kBadHelloIntervalUs = 10'000'000;

    // The engine queue, shared by every engine of the process and by the streaming components.
    static SerialQueue& queue();

    // Throws UDPSocketError when the UDP socket cannot be opened. The store and the main queue must
    // outlive the engine.
    static std::shared_ptr<Engine> create(Options options, ConfigStore& store, MainQueue& main,
                                          WebSocketSettings webSocket = {});
    ~Engine();

    // Set once by the owner before start(); read on the main thread.
    void setDelegate(std::weak_ptr<EngineDelegate> delegate) { delegate_ = std::move(delegate); }

    // Makes the file-transfer hub of each new session; set by the owner before start(). Without it
    // sessions get DefaultSessionFiles.
    using SessionFilesFactory = std::function<std::shared_ptr<SessionFiles>(const std::shared_ptr<PeerSession>&)>;
    void setSessionFilesFactory(SessionFilesFactory factory) { filesFactory_ = std::move(factory); }
    // Makes the media side (host streamer or viewer client) of each session as it becomes
    // established; set by the owner before start(). Without it sessions carry no media.
    void setSessionMediaFactory(SessionMediaFactory factory) { mediaFactory_ = std::move(factory); }
    // Engine queue.
    const SessionMediaFactory& mediaFactory() const { return mediaFactory_; }

    // Wires the socket and the link and starts them, the 100 ms tick and the host password key.
    void start();

    // Public operations; any thread, each returns at once and works on the engine queue.
    // Starts a connect to a host by machine code; the outcome comes through the delegate.
    void connect(uint32_t target, std::string password, bool remember);
    // Withdraws the pending connect and ends the viewer sessions not yet established.
    void cancelConnect();
    void closeAll(const std::string& reason);

    void regeneratePassword();
    void setHostName(uint32_t id, const std::string& name);
    // Sends already sealed packets on the path; relayed packets reach the link in one call. Any thread.
    void sendPeerBatch(std::span<const Bytes> packets, const PeerPath& path, const SessionToken& token,
                       PeerSession::Role role);

    const Options& options() const { return options_; }
    ConfigStore& store() const { return store_; }
    const Identity& identity() const { return identity_; }
    UDPSocket& socket() const { return *socket_; }
    ServerLink& server() const { return *server_; }
    SerialQueue& q() const { return q_; }

    // Everything below runs on the engine queue.

    void onServerMessage(ByteView message);
    void onPeerPacket(ByteView packet, const PeerPath& via);
    // The same for a packet the engine may keep: a data packet is opened in its own buffer.
    void onPeerDatagram(Bytes packet, const PeerPath& via);
    void handleRelay(ByteView frame);
    void onRegError(uint8_t code);
    void tick(uint64_t now);
    void sessionClosed(const std::shared_ptr<PeerSession>& session, const std::string& reason);
    void viewerConnected(const std::shared_ptr<PeerSession>& session);
    void hostStarted(const std::shared_ptr<PeerSession>& session);
    std::vector<IPv4Endpoint> localCandidates() const;

    // Connection set-up.
    void sendConnect();
    // The pending connect's resend and give-up step of the tick.
    void connectStep(uint64_t now);
    void handleIncoming(ByteView message);
    void handlePeerInfo(ByteView message);
    void handleConnectError(ByteView message);
    void handleSessionEnd(ByteView message);
    // The endpoints a new session punches, from the introduction's candidate record.
    std::vector<IPv4Endpoint> usableCandidates(const std::optional<IPv4Endpoint>& publicEndpoint,
                                               const std::vector<IPv4Endpoint>& listed) const;
    // The same rule over given facts: this machine's interfaces, its own public endpoint as the
    // service saw it, and whether loop-back copies come first.
    static std::vector<IPv4Endpoint> usableCandidates(const std::optional<IPv4Endpoint>& publicEndpoint,
                                                      const std::vector<IPv4Endpoint>& listed,
                                                      const std::vector<LocalInterface>& interfaces,
                                                      const std::optional<IPv4Endpoint>& ownPublic, bool loopback);
    // The delegate's connect progress and failure; a failure is also logged.
    void reportProgress(const std::string& text);
    void reportFailure(const std::string& text);
    // Whether a connect is pending (tests, the shell's state).
    bool connectPending() const { return pending_.has_value(); }

    // Builds a session from an introduction, gives it its hub and enters it in the tables; the
    // caller starts it.
    std::shared_ptr<PeerSession> openSession(PeerSession::Setup setup);

    // Hello exchange: the host password key, derived once per password and salt. None when the
    // stored salt is valid Base64 of a length other than 16 bytes, which no reply can carry.
    struct PasswordKey {
        Bytes salt;
        uint32_t iterations = 0;
        Bytes key;
    };
    std::optional<PasswordKey> hostPasswordKey();
    // How many times this engine has run the host password derivation: once per password and
    // salt, so that greetings cost no PBKDF2 run each (tests).
    uint64_t passwordKeyDerivations() const { return passwordKeyDerivations_; }
    // The identity key remembered for a host, or none (unknown host, or not Base64).
    std::optional<Bytes> pinnedKey(uint32_t id) const;

    // Password proof: the wrong-password count and lock-out, and the remembered hosts.
    void recordAuthFailure();
    void clearAuthFailures();
    int authFailures() const { return authFailures_; }
    uint64_t lockedUntil() const { return lockedUntil_; }
    // The lock-out length after the n-th wrong password in a row, in seconds (0 below the 5th).
    static double lockoutSeconds(int failures);
    void rememberHost(uint32_t id, ByteView publicKey, const std::optional<std::string>& password, bool remember);
    // Whether another host session than this one is established (one controller at a time).
    bool hasOtherController(const PeerSession& session) const;
    // An invalid HELLO arrived on the path: logged, or counted for the tick's summary line.
    void noteBadHello(const PeerPath& via);

    // Session tables.
    void addEstablished(const std::shared_ptr<PeerSession>& session);
    std::shared_ptr<PeerSession> session(const SessionToken& token) const;
    std::shared_ptr<PeerSession> establishedSession(uint32_t sid) const;
    std::vector<std::shared_ptr<PeerSession>> sessionList() const;
    size_t sessionCount() const { return sessions_.size(); }

    // The clocks every session and handler reads: monotonic microseconds and wall-clock Unix
    // milliseconds.
    uint64_t now() const { return clock_(); }
    // A copy of the monotonic clock, for work on other threads that may still read it while the
    // engine ends (a frame being decoded as the program quits).
    std::function<uint64_t()> monotonicClock() const { return clock_; }
    // While a datagram from the socket is being handled: when the receive thread read it, on the
    // clock of now(); else 0. Time-critical handlers measure from here, so that the wait behind
    // the engine's own backlog does not read as time on the network. Engine queue.
    uint64_t packetReceivedAt() const { return packetReceivedAt_; }
    uint64_t wallClockMs() const { return wallClock_(); }

    // Test seams, set before anything runs: replace the clocks; keep sessions from starting their
    // own timers (the test ticks them).
    void setClocksForTest(std::function<uint64_t()> monotonic, std::function<uint64_t()> wallMs) {
        clock_ = std::move(monotonic);
        wallClock_ = std::move(wallMs);
        socketClock_ = false;
    }
    void setManualTicksForTest() { manualTicks_ = true; }
    bool manualTicks() const { return manualTicks_; }

private:
    Engine(Options options, ConfigStore& store, MainQueue& main);
    // The rendezvous link, made once the engine is owned: its sources hold the engine weakly.
    void makeServerLink(WebSocketSettings webSocket);
    template <class Report>
    void report(Report&& report);
    uint32_t ownDeviceId() const;
    // Received datagrams: handled in steps of kDatagramsPerStep; the backlog learns which
    // datagrams the engine expects whenever the session tables change.
    static constexpr size_t kDatagramsPerStep = 256;
    void drainDatagrams();
    void updateExpectedDatagrams();
    // Closes one opening host session when a new one from the peer would pass a bound: the one
    // that has not yet had a valid HELLO before one that has, then the one of the peer that holds
    // the most, then the oldest.
    void makeRoomForOpening(uint32_t peer);

    struct CachedPasswordKey {
        std::string password;
        Bytes salt;
        Bytes key;
    };

    // The viewer's one outstanding connect request.
    struct PendingConnect {
        RequestNonce nonce{};
        uint32_t target = 0;
        std::string password;
        bool remember = false;
        uint64_t started = 0;
        uint64_t lastSent = 0;
    };

    SerialQueue& q_;
    Options options_;
    ConfigStore& store_;
    MainQueue& main_;
    Identity identity_;
    std::unique_ptr<UDPSocket> socket_;
    // Shared with the socket's receive thread, which may outlast the engine by a step.
    std::shared_ptr<DatagramBacklog> backlog_ = std::make_shared<DatagramBacklog>();
    // Set once by create() and kept for the engine's whole life: threads that send read it without
    // a lock. Destroyed before the socket it sends through.
    std::shared_ptr<ServerLink> server_;
    std::weak_ptr<EngineDelegate> delegate_;
    SessionFilesFactory filesFactory_;
    SessionMediaFactory mediaFactory_;
    std::function<uint64_t()> clock_;
    std::function<uint64_t()> wallClock_;
    bool manualTicks_ = false;
    bool socketClock_ = true;  // the receive thread's stamps are on now()'s clock
    uint64_t packetReceivedAt_ = 0;

    std::map<SessionToken, std::shared_ptr<PeerSession>> sessions_;
    std::unordered_map<uint32_t, std::shared_ptr<PeerSession>> bySid_;
    std::optional<PendingConnect> pending_;
    std::unique_ptr<RepeatingTimer> timer_;
    std::optional<CachedPasswordKey> pwCache_;
    uint64_t passwordKeyDerivations_ = 0;
    int authFailures_ = 0;
    uint64_t lockedUntil_ = 0;
    RepeatedLine badHelloLines_{kBadHelloIntervalUs};
};

// Every report is one asynchronous step on the main queue; the weak delegate is read there.
template <class Report>
void Engine::report(Report&& step) {
    std::weak_ptr<Engine> weak = weak_from_this();
    main_.post([weak, step = std::forward<Report>(step)] {
        auto self = weak.lock();
        if (!self) return;
        if (auto delegate = self->delegate_.lock()) step(*delegate, *self);
    });
}

}  // namespace pelix
