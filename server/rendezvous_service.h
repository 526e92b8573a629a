#pragma once

#include "core/crypto/verifying_key.h"
#include "core/support/byte_codec.h"
#include "core/support/repeated_line.h"
#include "core/wire/service_messages.h"
#include "server/connect_limiter.h"
#include "server/service_route.h"
#include "server/signature_budget.h"

#include <cstdint>
#include <functional>
#include <memory>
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
// REGISTER cannot redirect a machine, and a UDP endpoint held by one machine passes to another
// machine code only when the same key signs for it (a program that changed its code). A CONNECT counts
// only when signed by the asking machine's registered key. A relay frame is forwarded only when it
// arrives from the registered route of the session member that its role byte names, and only to
// the other member.
//
// Floods: every signature check is paid from a SignatureBudget before it is made, so that forged
// REGISTERs and CONNECTs cost a lookup rather than a check once their sender's share is spent,
// and machines on the routes they hold are paid from budgets of their own. BATCH frames are taken
// only from WebSockets (clients write them nowhere else), each with at most kMaxSignedPerBatch
// signed records. Lines that senders can cause at will (new, moved and forgotten machines,
// CONNECTs over the limit) are logged for the first few of each interval and counted after that.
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
    static constexpr size_t kMaxSignedPerBatch = 4;
    static constexpr uint64_t kMachineLinesPerInterval = 20;

    struct Settings {
        bool limitConnects = true;
        bool udpBlocked = false;
        double relayLoss = 0;  // share of relay frames dropped on purpose (tests of lossy paths)
        // Unix milliseconds; the system clock when not set.
        std::function<uint64_t()> wallClockMs;
        SignatureBudget::Limits signatureBudget;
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
        uint64_t heldEndpoints = 0;       // REGISTER from a route another machine's key holds
        uint64_t uncheckedRegisters = 0;  // REGISTER dropped unchecked: its sender's budget was spent
        uint64_t uncheckedConnects = 0;   // CONNECT dropped unchecked: its sender's budget was spent
        uint64_t udpBatches = 0;          // BATCH over UDP
        uint64_t excessSignedRecords = 0;  // signed records past kMaxSignedPerBatch in one BATCH
        uint64_t refusedTotal() const {
            return malformedRegisters + forgedRegisters + skewedRegisters + takenCodes + strangerConnects +
                   forgedConnects + heldEndpoints + uncheckedRegisters + uncheckedConnects + udpBatches +
                   excessSignedRecords;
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
        std::shared_ptr<VerifyingKey> key;     // publicKey, ready for checks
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

    // What a BATCH has let through so far: its signed records are counted.
    struct BatchState {
        size_t signedRecords = 0;
    };

    void handleOne(ByteView message, const ServiceRoute& from, uint64_t now, BatchState* batch);
    // Whether a signature check may be made for a message signed with publicKey that arrived by
    // the route, paid from the machine's own budget when the machine holds that route with that
    // key, else from the source's and the strangers' budgets.
    bool mayCheck(const Machine* machine, ByteView publicKey, const ServiceRoute& from, uint64_t now);
    // Whether the route is the one the machine holds for that transport.
    bool holds(const Machine& machine, const ServiceRoute& route) const;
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
    void logMachineSummary(uint64_t now);

    Settings settings_;
    Sender send_;
    ConnectLimiter limiter_;
    SignatureBudget budget_;
    Counters counters_;
    RepeatedLine machineLines_{kRefusalSummaryUs, kMachineLinesPerInterval};
    RepeatedLine limitLines_{kRefusalSummaryUs, kMachineLinesPerInterval};
    uint64_t unloggedNew_ = 0;  // machines registered, moved or forgotten without a line of their own
    uint64_t unloggedForgotten_ = 0;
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
    // The sessions by host and request nonce, for the host's INCOMING_ACK. Nonces are the viewers'
    // to choose, so two sessions may share one.
    std::unordered_map<RequestKey, std::vector<SessionToken>, RequestKeyHash> byIncoming_;
};

}  // namespace pelix
