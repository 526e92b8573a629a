#pragma once

#include "core/crypto/crypto_session.h"
#include "core/crypto/key_agreement.h"
#include "core/crypto/session_keys.h"
#include "core/crypto/verifying_key.h"
#include "core/session/peer_path.h"
#include "core/session/reliable_channel.h"
#include "core/support/byte_codec.h"
#include "core/support/locked.h"
#include "core/wire/ipv4_endpoint.h"
#include "core/wire/service_messages.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelix {

class Engine;
class RepeatingTimer;
class SessionFiles;
class SessionMedia;

// One end-to-end session between this machine and one peer, as host (the controlled machine) or
// viewer. Made by the engine when the service introduces the two machines; punches towards the
// peer's candidates, chooses a direct or relayed path, runs the hello exchange and the password
// proof, and once established carries sealed datagrams and reliable messages.
//
// Lives on the engine queue "plxr.net" and is driven by its own 10 ms tick. Only sendRaw,
// sendDatagram, sendReliable and the accessors path, clockOffset and peerName may be used from
// other threads. Owned by a std::shared_ptr (the engine's tables, the delegate, media objects);
// the session refers to its engine without owning it, and the engine must outlive its use.
//
// It deliberately never answers a malformed, misrouted or out-of-state packet.
class PeerSession : public std::enable_shared_from_this<PeerSession> {
public:
    enum class Role : uint8_t { viewer = 0, host = 1 };
    enum class State { punching, hello, auth, established, closed };

    // What the builder (Engine::openSession) fills in from the service's introduction.
    struct Setup {
        Role role = Role::viewer;
        SessionToken token{};
        uint32_t peerId = 0;
        Bytes peerPublicKey;                  // 32 bytes, as the service announced it
        std::vector<IPv4Endpoint> candidates; // the usable candidates to punch
        std::optional<std::string> password;  // viewer: the password typed for this connect
        bool rememberPassword = false;        // viewer
        bool forceRelay = false;              // viewer
    };

    // Peer-reflexive candidates stop being added once the list holds this many endpoints, so that
    // stray or forged punches cannot make the session punch at an unbounded set of addresses.
    static constexpr size_t kMaxCandidates = 24;

    // A freshly made session in `punching`, created at `now` (Clock microseconds).
    PeerSession(Engine& engine, Setup setup, uint64_t now);
    ~PeerSession();
    PeerSession(const PeerSession&) = delete;
    PeerSession& operator=(const PeerSession&) = delete;

    const Role role;
    const SessionToken token;
    const uint32_t sid;  // bytes 0-3 of the token, big-endian
    const uint32_t peerId;
    const Bytes peerPublicKey;

    // The file-transfer hub; set by the builder right after construction and never changed.
    std::shared_ptr<SessionFiles> files;
    // The peer's display name, recorded by the viewer window from the host's information.
    Locked<std::optional<std::string>> peerName;
    // Reliable messages that are neither the session's own nor the file hub's (host information,
    // cursor, clipboard text, viewer settings), seen before the media side has them (tests).
    // Set on the engine queue.
    std::function<void(uint8_t type, Bytes body)> onMediaMessage;
    // The media side (host streamer or viewer client), made by the engine's media factory when the
    // session becomes established; null before, and without a factory. Kept after the session
    // closes so that its owner can still read its figures. Any thread.
    std::shared_ptr<SessionMedia> media() const { return media_.get(); }

    Engine& engine() const { return engine_; }
    uint8_t roleByte() const { return role == Role::host ? 1 : 0; }

    // Logs the session and starts the tick; the first tick runs at once.
    void start();
    // One tick at `now`; normally every 10 ms from the timer. Engine queue.
    void tick(uint64_t now);

    // Packet sinks, on the engine queue: a control packet (0x40-0x45) whose bytes 1-16 name this
    // session, and a data packet whose session id does.
    void handleControl(uint8_t type, ByteView packet, const PeerPath& via);
    // The packet is opened where it lies; a file datagram's bytes move on to the files endpoint.
    void handleData(Bytes packet, const PeerPath& via);

    // Sends bytes the caller has already sealed (or a control packet) on the current path; drops
    // them without a path. Any thread.
    void sendRaw(ByteView packet) const;
    // Seals one datagram plaintext and sends it on the path; false without a CryptoSession or
    // path, or when sealing fails. Any thread.
    bool sendDatagram(ByteView plaintext) const;
    // One message on the reliable channel; dropped (not queued) unless established. Any thread.
    void sendReliable(uint8_t type, Bytes body);

    // Ends the session once: a BYE (sent twice) when notifyPeer is set and the session has its
    // keys; then the media side stops, the engine and the delegate hear of it, and the hub last.
    // Engine queue.
    void close(const std::string& reason, bool notifyPeer);
    // Closes 2 s from now at a tick, without telling the peer. Engine queue.
    void scheduleClose(const std::string& reason);

    // Any thread.
    std::optional<PeerPath> path() const { return path_.get(); }
    void setPath(const PeerPath& path) { path_.set(path); }
    // The host's clock minus the viewer's, in microseconds, from the smallest-round-trip sample.
    int64_t clockOffset() const { return clockOffset_.get(); }

    // The smoothed round trip in microseconds, 0 before the first PONG. Any thread.
    double srtt() const { return srtt_.load(std::memory_order_relaxed); }

    // Engine queue.
    State state() const { return state_; }
    const std::vector<IPv4Endpoint>& candidates() const { return candidates_; }
    std::optional<IPv4Endpoint> directEndpoint() const { return directEndpoint_; }
    const std::optional<SessionKeys>& keys() const { return keys_; }
    bool forceRelay() const { return forceRelay_; }
    uint64_t createdAt() const { return createdAt_; }
    uint64_t lastReceived() const { return lastReceived_; }
    uint64_t closeAt() const { return closeAt_; }
    // The viewer's HELLO, as sent and resent; none on a host or before the path is chosen.
    const std::optional<Bytes>& helloPacket() const { return helloPacket_; }
    // Whether the viewer's password derivation has come back, whatever the session's state then.
    bool kdfFinished() const { return kdfFinished_; }
    // The packet cipher, once the password proof has succeeded; it never changes afterwards, so
    // the media side may use it from its own threads once the session is established.
    CryptoSession* crypto() const { return crypto_.get(); }

    // A PONG's times (viewer send, host receive, host send, viewer receive). Engine queue.
    void onPong(uint64_t t0, uint64_t t1, uint64_t t2, uint64_t t3);
    // Steps of the handshake, on the engine queue.
    void sendHello();
    void becomeEstablished();

    // Stops the tick and ignores everything from now on, without any report: the engine is going
    // away. Engine queue.
    void detach();

    // The session's reliable channel, made at first use. Engine queue.
    ReliableChannel& reliable();

private:
    void punchBurst();
    void handlePunch(ByteView packet, const PeerPath& via, bool isAck);
    void choosePath(uint64_t age);
    void addCandidate(const IPv4Endpoint& endpoint);
    void dispatchDatagram(uint8_t type, ByteReader& reader);
    void answerPing(ByteReader& reader);
    void handleBye(ByteReader& reader);
    void tickReliable(uint64_t now);

    // Hello exchange.
    void handleHello(ByteView packet, const PeerPath& via);
    void handleHelloReply(ByteView packet);
    void finishHelloReply(SessionKeys keys);
    // Password proof.
    void handleAuth(ByteView packet, const PeerPath& via);
    void handleAuthResult(ByteView packet);
    void sendAuthFail(uint8_t code, uint16_t retryAfter);
    // Closes with a failure the viewer's user sees.
    void fail(const std::string& text);

    // Hooks of the media side: the host's streamer and the viewer's client start when the session
    // becomes established and stop when it closes; datagrams and reliable messages that are not
    // the session's own go to them. Without a media factory they drop everything.
    void startMedia();
    void stopMedia();
    void mediaDatagram(uint8_t type, ByteReader& reader);
    void mediaMessage(uint8_t type, Bytes body);

    Engine& engine_;
    Locked<std::shared_ptr<SessionMedia>> media_;
    State state_ = State::punching;
    std::vector<IPv4Endpoint> candidates_;
    Locked<std::optional<PeerPath>> path_;
    std::unique_ptr<CryptoSession> crypto_;
    const uint64_t createdAt_;
    uint64_t lastReceived_;
    std::unique_ptr<RepeatingTimer> timer_;

    uint64_t lastPunch_ = 0;
    uint16_t punchSeq_ = 0;
    std::optional<IPv4Endpoint> directEndpoint_;

    const std::optional<std::string> password_;
    const bool rememberPassword_;
    const bool forceRelay_;
    const KeyAgreement eph_;
    std::optional<SessionKeys> keys_;
    std::optional<Bytes> helloPacket_;
    std::optional<Bytes> authPacket_;
    uint64_t lastHandshakeSend_ = 0;
    bool kdfRunning_ = false;
    bool kdfFinished_ = false;
    std::optional<Bytes> helloReplyPacket_;
    std::optional<Bytes> viewerEphSeen_;
    // The host's checks of the viewer's HELLO: its key, built on the first HELLO, and the last
    // HELLO found valid, whose resends need no second signature check.
    std::optional<VerifyingKey> peerKey_;
    std::optional<Bytes> validHello_;
    std::optional<Bytes> authResultPacket_;
    uint64_t closeAt_ = 0;
    std::string closeAtReason_;

    struct ClockSample {
        int64_t rtt;
        int64_t offset;
    };
    // Written on the engine queue only; read anywhere (statistics, the viewer window).
    std::atomic<double> srtt_{0};
    std::deque<ClockSample> clockSamples_;
    Locked<int64_t> clockOffset_{0};
    uint64_t lastPing_ = 0;
    uint64_t highestPathCounter_ = 0;

    std::unique_ptr<ReliableChannel> reliable_;
};

// The session id of a token: its first four bytes, big-endian.
uint32_t sessionIdOf(const SessionToken& token);

// 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
bool isPrivateAddress(uint32_t ip);

}  // namespace pelix
