/*
 * Ties one UDP socket, the link to the rendezvous service and the table of peer sessions together
 * on a single serial queue. Datagrams pass from the receive thread through a backlog into queued
 * drain steps, which hand them to the link or to a session found by sid or token; relay frames
 * from the service are unwrapped into the same routing. A session enters sessions_ when opened and
 * bySid_ once established, and sessionClosed removes it from both; these changes also refresh what
 * the backlog expects. create() has to come before start(), as the link's callbacks need an engine
 * that is already owned. Results reach the delegate as steps posted to the main queue.
 */
#include "core/session/engine.h"

#include "core/crypto/crypto_util.h"
#include "core/net/network.h"
#include "core/net/web_socket_url.h"
#include "core/session/session_files.h"
#include "core/support/clock.h"
#include "core/support/log.h"
#include "core/support/version.h"
#include "core/wire/device_id.h"
#include "core/wire/peer_messages.h"

#include <openssl/crypto.h>

#include <chrono>
#include <tuple>

namespace pelix {

// The queue is built on the first call, and C++ runs that initialisation once even if several
// threads arrive together.
SerialQueue& Engine::queue() {
    // It lives until the process exits, after the point where OpenSSL would release its thread's
    // state itself: that state is released on the thread before it ends.
    struct Queue : SerialQueue {
        Queue() : SerialQueue("plxr.net") {}
        // The body of this destructor runs before the base class's, so the queue can still execute
        // the step on its own thread.
        ~Queue() { sync([] { OPENSSL_thread_stop(); }); }
    };
    static Queue q;
    return q;
}

// Construction takes two steps because weak_from_this() is empty until a shared_ptr owns the
// engine, and makeServerLink captures such a pointer. The constructor is private, which rules out
// std::make_shared here.
std::shared_ptr<Engine> Engine::create(Options options, ConfigStore& store, MainQueue& main,
                                       WebSocketSettings webSocket) {
    std::shared_ptr<Engine> engine(new Engine(std::move(options), store, main));
    engine->makeServerLink(std::move(webSocket));
    return engine;
}

Engine::Engine(Options options, ConfigStore& store, MainQueue& main)
    : q_(queue()),
      options_(std::move(options)),
      store_(store),
      main_(main),
      identity_(CryptoUtil::base64Decode(store.config([](AppConfig& c) { return c.identityKey; }))),
      clock_([] { return Clock::nowUs(); }),
      wallClock_([] {
          using namespace std::chrono;
          return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
      }) {
    // Port 0 lets the system choose a free port; localCandidates() later reads the actual number
    // from the socket.
    socket_ = std::make_unique<UDPSocket>(0);
}

void Engine::makeServerLink(WebSocketSettings webSocket) {
    ServerLink::Settings link;
    if (options_.allowUDP) link.udpServer = resolveEndpoint(options_.server, kDefaultServicePort);
    // A text that is no WebSocket URL gives no fallback at all: a link to it could only fail, again and again.
    if (options_.allowWS && WebSocketURL::parse(options_.ws)) link.wsURL = options_.ws;
    // The flags are narrowed to transports that have a target: if the server name does not
    // resolve, udpServer is empty and UDP is turned off for the link even though the options allow
    // it.
    link.allowUDP = options_.allowUDP && link.udpServer.has_value();
    link.allowWS = options_.allowWS && link.wsURL.has_value();
    link.webSocket = std::move(webSocket);
    // A sender or a flush step may hold the link for a moment after the engine is gone: then these
    // answer 0 and none. They run on the engine queue and never take a reference: one taken there
    // could be the last, ending the engine in the middle of the link's step. An engine that is not
    // gone yet stays whole until the step ends, as its ending waits for the queue.
    std::weak_ptr<Engine> weak = weak_from_this();
    link.deviceId = [weak, this]() -> uint32_t { return weak.expired() ? 0 : ownDeviceId(); };
    link.localCandidates = [weak, this] {
        return weak.expired() ? std::vector<IPv4Endpoint>{} : localCandidates();
    };
    server_ = std::make_shared<ServerLink>(q_, *socket_, identity_, std::move(link));
}

Engine::~Engine() {
    // Timers and the link's work belong to the engine queue; the socket's thread stops with the
    // socket. The link itself stays until the members go: the pacer and file queues may still be
    // sending through it meanwhile.
    auto teardown = [this] {
        timer_.reset();
        // Sessions refer to the engine without owning it, and other holders can keep one alive
        // after the tables are cleared, so each is detached first.
        for (auto& [token, session] : sessions_) session->detach();
        sessions_.clear();
        bySid_.clear();
        if (server_) server_->stop();  // none only when making it failed
    };
    // The last reference can be dropped by a step on the engine queue itself. Waiting with sync
    // there would mean waiting for the running step, so the teardown is called directly.
    if (q_.isCurrent()) {
        teardown();
    } else {
        q_.sync(teardown);
    }
}

void Engine::start() {
    std::weak_ptr<Engine> weak = weak_from_this();
    // Done before the socket starts, so the backlog already knows the service's endpoint when the
    // first datagrams arrive.
    updateExpectedDatagrams();
    // Runs on the socket's receive thread. It shares ownership of the backlog, so a push still has
    // a valid object if the engine has just gone. A push that returns false queues no drain step.
    socket_->onBatch = [weak, backlog = backlog_](std::vector<UDPSocket::Datagram>& batch) {
        if (!backlog->push(batch)) return;
        if (auto self = weak.lock()) {
            self->q_.post([weak] {
                if (auto engine = weak.lock()) engine->drainDatagrams();
            });
        }
    };
    socket_->start();

    server_->onMessage = [weak](ByteView message) {
        if (auto self = weak.lock()) self->onServerMessage(message);
    };
    server_->onStatus = [weak](ServerLink::Status status) {
        if (auto self = weak.lock()) {
            self->report([status](EngineDelegate& d, Engine& e) { d.engineServerStatus(e, status); });
        }
    };
    server_->onRegError = [weak](uint8_t code) {
        if (auto self = weak.lock()) self->onRegError(code);
    };
    server_->start();

    q_.post([weak] {
        auto self = weak.lock();
        if (!self) return;
        // Derives the host key now, so that the first viewer's greeting finds it cached and does
        // not wait for 120'000 iterations.
        self->hostPasswordKey();
        // The engine owns the timer, so a strong capture here would form a cycle and the engine
        // would never be destroyed.
        self->timer_ = std::make_unique<RepeatingTimer>(self->q_, std::chrono::milliseconds(100), [weak] {
            if (auto engine = weak.lock()) engine->tick(engine->now());
        });
        self->timer_->start();
    });

    uint32_t id = store_.config([](AppConfig& c) { return c.deviceId; });
    Log::info("Pelix Remote " + appVersion() + " · mã máy " + formatDeviceId(id) + " · cổng UDP cục bộ " +
              std::to_string(socket_->port()));
}

void Engine::tick(uint64_t now) {
    connectStep(now);
    if (auto line = backlog_->summaryLine(now)) Log::warn(*line);
    // Reports the invalid greetings that noteBadHello counted without logging; a result of zero
    // writes nothing.
    if (uint64_t more = badHelloLines_.takeSuppressed(now)) {
        Log::warn("Thêm " + std::to_string(more) + " lời chào không hợp lệ (không ghi từng dòng)");
    }
}

// Handles at most 256 datagrams in one step and posts itself again while more remain: a backlog of
// 600 takes steps of 256, 256 and 88.
void Engine::drainDatagrams() {
    bool more = false;
    auto batch = backlog_->take(kDatagramsPerStep, more);
    const auto& service = server_->udpServer();
    for (auto& d : batch) {
        // Valid just while this datagram is handled, and set back to 0 after the loop. With test
        // clocks it stays 0, because the receive thread's stamps are then on a different clock
        // from now().
        packetReceivedAt_ = socketClock_ ? d.receivedAt : 0;
        // The sender's endpoint alone decides the route. Without a UDP server, every datagram goes
        // to the peer side.
        if (service && *service == d.from) {
            server_->handle(d.bytes, true);
        } else {
            onPeerDatagram(std::move(d.bytes), PeerPath::direct(d.from));
        }
    }
    packetReceivedAt_ = 0;
    if (!more) return;
    // The rest in a later step, so that timers and other work get their turn during a flood.
    std::weak_ptr<Engine> weak = weak_from_this();
    q_.post([weak] {
        if (auto engine = weak.lock()) engine->drainDatagrams();
    });
}

// Passes complete fresh copies of the keys, so the backlog does not have to read the session
// tables, which belong to the engine queue. Call it after any change to either table.
void Engine::updateExpectedDatagrams() {
    std::set<SessionToken> tokens;
    std::set<uint32_t> sids;
    for (const auto& [token, session] : sessions_) tokens.insert(token);
    for (const auto& [sid, session] : bySid_) sids.insert(sid);
    backlog_->setExpected(server_->udpServer(), std::move(tokens), std::move(sids));
}

void Engine::onServerMessage(ByteView message) {
    // Guards the read of the type byte below. Types not listed in the switch are dropped silently.
    if (message.empty()) return;
    switch (message[0]) {
        case ServiceType::INCOMING:
            handleIncoming(message);
            return;
        case ServiceType::PEER_INFO:
            handlePeerInfo(message);
            return;
        case ServiceType::CONNECT_ERROR:
            handleConnectError(message);
            return;
        case ServiceType::SESSION_END:
            handleSessionEnd(message);
            return;
        case ServiceType::RELAY:
            handleRelay(message);
            return;
        default:
            return;
    }
}

// The owning variant for datagrams from the socket: a data packet is moved into its session
// without a copy. A packet without a sid goes to onPeerPacket, which looks for a token.
void Engine::onPeerDatagram(Bytes packet, const PeerPath& via) {
    const PeerPacketKey key = peerPacketKey(packet);
    if (!key.sid) {
        onPeerPacket(packet, via);
        return;
    }
    auto it = bySid_.find(*key.sid);
    if (it == bySid_.end()) return;
    // A copy of the shared_ptr, not a reference into the table: handling the packet may close the
    // session and erase its entry, and the session has to outlive that call.
    auto session = it->second;
    session->handleData(std::move(packet), via);
}

void Engine::onPeerPacket(ByteView packet, const PeerPath& via) {
    const PeerPacketKey key = peerPacketKey(packet);
    if (key.sid) {
        auto it = bySid_.find(*key.sid);
        if (it == bySid_.end()) return;
        auto session = it->second;
        // The view may point into a relay frame that the session does not own, so the bytes are
        // copied before being handed over.
        session->handleData(Bytes(packet.begin(), packet.end()), via);
    } else if (key.token) {
        auto it = sessions_.find(*key.token);
        if (it == sessions_.end()) return;
        auto session = it->second;
        session->handleControl(packet[0], packet, via);
    }
}

void Engine::handleRelay(ByteView frame) {
    if (frame.size() < RelayFrame::kMinSize) return;
    RelayFrame relay = RelayFrame::decode(frame);
    auto it = sessions_.find(relay.token);
    if (it == sessions_.end()) return;
    // A host session accepts frames with role 0 and a viewer session those with role 1. A frame
    // whose role does not fit the session under its token is dropped.
    const uint8_t expected = it->second->role == PeerSession::Role::host ? 0 : 1;
    if (relay.role != expected) return;
    onPeerPacket(relay.packet, PeerPath::relay());
}

// A direct path sends the packets as they are and needs neither token nor role. On the relay path
// each packet gets its own frame, and all frames go to the link in a single call.
void Engine::sendPeerBatch(std::span<const Bytes> packets, const PeerPath& path, const SessionToken& token,
                           PeerSession::Role role) {
    if (path.isDirect()) {
        socket_->sendMany(packets, path.endpoint());
        return;
    }
    std::vector<Bytes> frames;
    frames.reserve(packets.size());
    const auto relayRole = role == PeerSession::Role::host ? RelayRole::host : RelayRole::viewer;
    for (const auto& p : packets) frames.push_back(RelayFrame::encode(token, relayRole, p));
    server_->sendMany(frames);
}

void Engine::onRegError(uint8_t code) {
    if (code == RejectCode::machineCodeTaken) {
        // Picks one of 900'000'000 codes starting at kMinDeviceId. The config has to change before
        // registerNow(), because the link gets the machine code through ownDeviceId(), which reads
        // the store.
        uint32_t fresh = kMinDeviceId + CryptoUtil::randomBelow(900'000'000);
        store_.config([fresh](AppConfig& c) { c.deviceId = fresh; });
        store_.save();
        Log::warn("Mã máy đã có máy khác dùng, đổi sang " + formatDeviceId(fresh));
        server_->registerNow();
        report([](EngineDelegate& d, Engine& e) { d.engineIdentityChanged(e); });
    } else if (code == RejectCode::clockSkew) {
        Log::error("Đồng hồ máy này lệch quá 5 phút so với máy chủ — bật Đặt giờ tự động trong Cài đặt hệ thống");
    }
}

void Engine::closeAll(const std::string& reason) {
    std::weak_ptr<Engine> weak = weak_from_this();
    q_.post([weak, reason] {
        auto self = weak.lock();
        if (!self) return;
        for (auto& session : self->sessionList()) session->close(reason, true);
    });
}

void Engine::sessionClosed(const std::shared_ptr<PeerSession>& session, const std::string& reason) {
    // Comparing the pointer as well as the key keeps a late close from removing a different
    // session stored under the same token; the next line does the same for the sid.
    if (auto it = sessions_.find(session->token); it != sessions_.end() && it->second == session) sessions_.erase(it);
    if (auto it = bySid_.find(session->sid); it != bySid_.end() && it->second == session) bySid_.erase(it);
    updateExpectedDatagrams();
    // The captured shared_ptr keeps the session alive until the delegate has been told, although
    // the tables no longer hold it.
    report([session, reason](EngineDelegate& d, Engine& e) { d.engineSessionClosed(e, session, reason); });
}

void Engine::viewerConnected(const std::shared_ptr<PeerSession>& session) {
    report([session](EngineDelegate& d, Engine& e) { d.engineViewerConnected(e, session); });
}

void Engine::hostStarted(const std::shared_ptr<PeerSession>& session) {
    report([session](EngineDelegate& d, Engine& e) { d.engineHostSessionStarted(e, session); });
}

std::shared_ptr<PeerSession> Engine::openSession(PeerSession::Setup setup) {
    auto session = std::make_shared<PeerSession>(*this, std::move(setup), now());
    session->files = filesFactory_ ? filesFactory_(session) : nullptr;
    // Covers both a factory that was not set and one that returned null, so files is set before
    // the session is entered in the table.
    if (!session->files) session->files = std::make_shared<DefaultSessionFiles>(*session);
    sessions_[session->token] = session;
    updateExpectedDatagrams();
    return session;
}

void Engine::addEstablished(const std::shared_ptr<PeerSession>& session) {
    // From here on data packets, which carry a sid, can find the session; until then it is
    // reachable by token alone.
    bySid_[session->sid] = session;
    updateExpectedDatagrams();
}

std::shared_ptr<PeerSession> Engine::session(const SessionToken& token) const {
    auto it = sessions_.find(token);
    return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<PeerSession> Engine::establishedSession(uint32_t sid) const {
    auto it = bySid_.find(sid);
    return it == bySid_.end() ? nullptr : it->second;
}

// Returns a snapshot with shared ownership, so callers can close sessions while looping over it.
std::vector<std::shared_ptr<PeerSession>> Engine::sessionList() const {
    std::vector<std::shared_ptr<PeerSession>> out;
    out.reserve(sessions_.size());
    for (const auto& [token, session] : sessions_) out.push_back(session);
    return out;
}

void Engine::makeRoomForOpening(uint32_t peer) {
    std::vector<std::shared_ptr<PeerSession>> opening;
    std::map<uint32_t, size_t> perPeer;
    for (const auto& [token, session] : sessions_) {
        const auto state = session->state();
        if (session->role != PeerSession::Role::host || state == PeerSession::State::established ||
            state == PeerSession::State::closed) {
            continue;
        }
        opening.push_back(session);
        ++perPeer[session->peerId];
    }
    // For a peer with no opening session, operator[] adds a count of 0, which is harmless in this
    // local map.
    const bool peerFull = perPeer[peer] >= kMaxOpeningPerPeer;
    if (!peerFull && opening.size() < kMaxOpeningSessions) return;

    auto rank = [&](const std::shared_ptr<PeerSession>& s) {
        // Smaller goes first.
        const bool saidHello = s->state() != PeerSession::State::punching;
        // Tuples compare from left to right, and false sorts before true. The count is negated so
        // that the largest holder ranks lowest: among sessions without a hello, one from a peer
        // holding 2 gives -2 and goes before one from a peer holding 1. Equal counts fall to the
        // earlier creation time.
        return std::make_tuple(saidHello, -static_cast<int64_t>(perPeer[s->peerId]), s->createdAt());
    };
    std::shared_ptr<PeerSession> victim;
    for (const auto& s : opening) {
        // When the asking peer has reached its own bound, it gives up one of its own sessions and
        // other peers keep theirs.
        if (peerFull && s->peerId != peer) continue;
        if (!victim || rank(s) < rank(victim)) victim = s;
    }
    // Closing one is enough, as a single session is opened afterwards: 8 opening sessions become
    // 7, then 8 again.
    if (victim) victim->close("Nhường chỗ cho lời xin kết nối mới", false);
}

void Engine::noteBadHello(const PeerPath& via) {
    if (badHelloLines_.note(now())) Log::warn("Lời chào không hợp lệ từ " + via.description());
}

bool Engine::hasOtherController(const PeerSession& session) const {
    for (const auto& [token, other] : sessions_) {
        if (other.get() != &session && other->role == PeerSession::Role::host &&
            other->state() == PeerSession::State::established) {
            return true;
        }
    }
    return false;
}

uint32_t Engine::ownDeviceId() const { return store_.config([](AppConfig& c) { return c.deviceId; }); }

// The store is changed first and the cached key dropped afterwards on the engine queue, where the
// cache lives, so the new derivation reads the new password. The salt changes too and keeps the 16
// bytes that hostPasswordKey() requires.
void Engine::regeneratePassword() {
    store_.config([](AppConfig& c) {
        c.password = ConfigStore::randomPassword();
        c.passwordSalt = CryptoUtil::base64Encode(CryptoUtil::random(16));
    });
    store_.save();
    std::weak_ptr<Engine> weak = weak_from_this();
    q_.post([weak] {
        if (auto self = weak.lock()) {
            self->pwCache_.reset();
            self->hostPasswordKey();
        }
    });
}

// Renames the first entry with this id. An unknown id changes nothing, though the store is still
// saved.
void Engine::setHostName(uint32_t id, const std::string& name) {
    store_.config([&](AppConfig& c) {
        for (auto& host : c.knownHosts) {
            if (host.id == id) {
                host.name = name;
                break;
            }
        }
    });
    store_.save();
}

std::vector<IPv4Endpoint> Engine::localCandidates() const {
    std::vector<IPv4Endpoint> out;
    // All interfaces are paired with the same port, since a single socket serves the whole engine.
    for (const auto& iface : localIPv4Interfaces()) out.push_back({iface.ip, socket_->port()});
    return out;
}

}  // namespace pelix
