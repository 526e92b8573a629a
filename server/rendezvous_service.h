#pragma once

#include "core/support/byte_codec.h"
#include "core/wire/service_messages.h"
#include "server/connect_limiter.h"
#include "server/service_route.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace pelix {

// The rendezvous logic without sockets: machine registrations, introductions, relaying and their
// time-outs. The transports hand it every received message with the route it came by, and it
// answers through the sender callback, only ever to a route that a message arrived on.
//
// Trust: a machine code belongs to the first key that registers it while that machine stays
// registered (it is forgotten after kMachineSilenceUs without a REGISTER); a REGISTER only moves a
// machine's route when its timestamp is newer than every one accepted before, so a replayed
// REGISTER cannot redirect a machine. A CONNECT counts only when signed by the asking machine's
// registered key. A relay frame is forwarded only when it arrives from the registered route of the
// session member that its role byte names, and only to the other member.
//
// Not thread-safe: it lives on the service's one thread. Every time is passed in as `now` (Clock
// microseconds); the wall clock, against which signed timestamps are checked, comes from Settings.
class RendezvousService {
public:
    static constexpr uint64_t kMachineSilenceUs = 40'000'000;
    static constexpr uint64_t kSessionIdleUs = 60'000'000;
    static constexpr uint64_t kIncomingResendUs = 500'000;
    static constexpr uint64_t kIncomingGiveUpUs = 10'000'000;
    static constexpr uint64_t kMaxClockSkewMs = 5 * 60 * 1000;
    static constexpr uint64_t kRelaySummaryUs = 1'000'000;
    static constexpr uint64_t kRefusalSummaryUs = 5'000'000;

    struct Settings {
        bool limitConnects = true;
        bool udpBlocked = false;
        double relayLoss = 0;  // share of relay frames dropped on purpose (tests of lossy paths)
        // Unix milliseconds; the system clock when not set.
        std::function<uint64_t()> wallClockMs;
    };

    struct Counters {
        uint64_t relayedFrames = 0;
        uint64_t relayedBytes = 0;
        uint64_t refusedFrames = 0;  // relay frames not forwarded (unknown session, wrong sender)
        uint64_t droppedFrames = 0;  // relay frames dropped by the loss switch
        uint64_t unknownTokens = 0;  // relay frames naming no session (a subset of refusedFrames)

        // Input refused before any registered key vouched for it.
        uint64_t malformedRegisters = 0;  // bad machine code
        uint64_t forgedRegisters = 0;     // signature does not verify
        uint64_t skewedRegisters = 0;     // clock more than 5 minutes off
        uint64_t takenCodes = 0;          // machine code held by another key
        uint64_t strangerConnects = 0;    // CONNECT naming an unregistered machine
        uint64_t forgedConnects = 0;      // CONNECT not signed by the asker's registered key
        uint64_t refusedTotal() const {
            return malformedRegisters + forgedRegisters + skewedRegisters + takenCodes + strangerConnects +
                   forgedConnects;
        }
    };

    using Sender = std::function<void(const ServiceRoute& to, Bytes message)>;

    RendezvousService(Settings settings, Sender send);

    // One received service message (a BATCH is unpacked here).
    void handle(ByteView message, const ServiceRoute& from, uint64_t now);
    // A WebSocket connection has ended: machines registered on it lose that route.
    void connectionClosed(uint64_t connection);
    // Resends, expiries and the relay summary line; the server calls it every 100 ms.
    void tick(uint64_t now);

    // While blocked, the service neither reads nor writes UDP: clients fall back to the WebSocket.
    void setUdpBlocked(bool blocked);
    bool udpBlocked() const { return settings_.udpBlocked; }

    const Counters& counters() const { return counters_; }
    size_t machineCount() const { return machines_.size(); }
    size_t sessionCount() const { return sessions_.size(); }
    // Whether the machine is registered and has a route the service would send on.
    bool isOnline(uint32_t machine, uint64_t now) const;
    // Whether a registered machine holds this WebSocket connection as its route.
    bool hasMachineOn(uint64_t connection) const { return byConnection_.count(connection) != 0; }

private:
    struct Machine {
        uint32_t id = 0;
        Bytes publicKey;
        std::vector<IPv4Endpoint> candidates;  // as registered: the machine's own local endpoints
        std::optional<ServiceRoute> udp;
        uint64_t udpSeen = 0;  // last REGISTER accepted over udp
        std::optional<ServiceRoute> ws;
        uint64_t lastSeen = 0;       // last REGISTER accepted over either transport
        uint64_t lastTimestamp = 0;  // newest REGISTER timestamp accepted, Unix ms
    };

    struct Session {
        SessionToken token{};
        RequestNonce nonce{};
        uint32_t host = 0;
        uint32_t viewer = 0;
        Bytes incoming;  // as first sent; resends and repeated CONNECTs reuse these exact bytes
        Bytes peerInfo;
        uint64_t createdAt = 0;
        uint64_t lastActivity = 0;
        uint64_t incomingSentAt = 0;  // 0: never reached the host yet
        bool incomingAcked = false;
        bool incomingAbandoned = false;
        uint64_t frames[2] = {0, 0};  // relayed, by sender role (RelayRole value)
        uint64_t bytes[2] = {0, 0};
        bool endReported = false;  // the log has said that a frame for it found the other member gone
    };

    struct TokenHash {
        size_t operator()(const SessionToken& t) const noexcept;
    };
    struct RequestKey {
        uint32_t viewer = 0;
        RequestNonce nonce{};
        bool operator==(const RequestKey&) const = default;
    };
    struct RequestKeyHash {
        size_t operator()(const RequestKey& k) const noexcept;
    };

    void handleOne(ByteView message, const ServiceRoute& from, uint64_t now, bool inBatch);
    void handleRegister(ByteView message, const ServiceRoute& from, uint64_t now);
    void handleConnect(ByteView message, const ServiceRoute& from, uint64_t now);
    void handleIncomingAck(ByteView message, const ServiceRoute& from, uint64_t now);
    void handleRelay(ByteView message, const ServiceRoute& from, uint64_t now);

    void send(const ServiceRoute& to, Bytes message);
    void sendToMachine(uint32_t machine, Bytes message, uint64_t now);
    void sendSessionEnd(const SessionToken& token, uint8_t reason, const ServiceRoute& to);

    Machine* findMachine(uint32_t id);
    std::optional<uint32_t> machineOn(const ServiceRoute& route) const;
    std::optional<ServiceRoute> preferredRoute(const Machine& machine, uint64_t now) const;
    void setRoute(Machine& machine, const ServiceRoute& route, uint64_t now);
    void dropUdpRoute(Machine& machine);
    void dropWsRoute(Machine& machine);
    void forgetMachine(uint32_t id);
    PeerCandidates candidatesOf(const Machine& machine, uint64_t now) const;
    SessionToken newToken() const;
    uint64_t wallClockMs() const;

    void resendIncoming(Session& session, uint64_t now);
    void expire(uint64_t now);
    void logRelaySummary(uint64_t now);
    void logRefusalSummary(uint64_t now);

    Settings settings_;
    Sender send_;
    ConnectLimiter limiter_;
    Counters counters_;
    std::minstd_rand lossDraw_{std::random_device{}()};
    uint64_t summaryFrames_ = 0;  // counters_.relayedFrames at the last summary line
    uint64_t summaryRefused_ = 0;  // counters_.refusedFrames at the last summary line
    uint64_t summaryAt_ = 0;
    uint64_t refusalsLogged_ = 0;  // counters_.refusedTotal() at the last refusal summary line
    uint64_t refusalSummaryAt_ = 0;

    std::unordered_map<uint32_t, Machine> machines_;
    std::unordered_map<IPv4Endpoint, uint32_t> byUdp_;
    std::unordered_map<uint64_t, uint32_t> byConnection_;

    std::unordered_map<SessionToken, Session, TokenHash> sessions_;
    std::unordered_map<RequestKey, SessionToken, RequestKeyHash> byRequest_;
};

}  // namespace pelix
