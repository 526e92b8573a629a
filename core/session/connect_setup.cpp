// The engine's side of bringing two machines together through the rendezvous service: the viewer's
// connect request with its resends and give-up, the service's introductions (INCOMING to the host,
// PEER_INFO to the viewer) that create the peer sessions, refusals and ends from the service, and
// the reports of connect progress and failure.

#include "core/crypto/crypto_util.h"
#include "core/session/engine.h"
#include "core/support/clock.h"
#include "core/support/log.h"
#include "core/wire/device_id.h"

#include <algorithm>

namespace pelix {

namespace {

// Both spans are microseconds on the clock of now(): 12 s until a request is given up, 0.5 s
// between sends. They are tested on the 100 ms tick, so each takes effect at the first tick past
// its span.
constexpr uint64_t kConnectGiveUp = 12'000'000;
constexpr uint64_t kConnectResend = 500'000;
constexpr uint32_t kLoopbackAddress = 0x7f000001;

// The target comes from the pending request, as the caller passes it in, not from the service's
// message. A code without its own text falls to the default, which shows the number:
// std::to_string widens the uint8_t to int, so 9 prints as "9" and not as a control character.
std::string connectErrorText(uint8_t code, uint32_t target) {
    const std::string machine = formatDeviceId(target);
    switch (code) {
        case ConnectErrorCode::unknownMachine:
            return "Không có máy nào mang mã " + machine + ".";
        case ConnectErrorCode::machineOffline:
            return "Máy " + machine + " đang tắt hoặc chưa mở Pelix Remote.";
        case ConnectErrorCode::tooManyAttempts:
            return "Thử kết nối quá nhiều lần. Đợi một phút rồi thử lại.";
        case ConnectErrorCode::ownMachine:
            return "Đây là mã của chính máy này.";
        case ConnectErrorCode::notRegistered:
            return "Máy này chưa đăng ký xong với máy chủ. Thử lại sau vài giây.";
        case ConnectErrorCode::notAuthenticated:
            return "Máy chủ không xác thực được máy này. Kiểm tra đồng hồ máy có đúng giờ không.";
        default:
            return "Máy chủ từ chối kết nối (mã " + std::to_string(code) + ").";
    }
}

// Turns a ProtoError into nullopt, so that both introduction handlers can drop a malformed message
// with one test. Other exceptions still pass through.
std::optional<IntroductionMessage> readIntroduction(ByteView message) {
    try {
        return IntroductionMessage::decode(message);
    } catch (const ProtoError&) {
        return std::nullopt;
    }
}

}  // namespace

void Engine::connect(uint32_t target, std::string password, bool remember) {
    std::weak_ptr<Engine> weak = weak_from_this();
    // The lambda is mutable because the password is moved out of its capture further down; a const
    // capture would be copied instead.
    q_.post([weak, target, password = std::move(password), remember]() mutable {
        auto self = weak.lock();
        if (!self) return;
        if (target == self->ownDeviceId()) {
            self->reportFailure("Đây là mã của chính máy này.");
            return;
        }
        if (!self->server_->status().isOnline()) {
            self->reportFailure("Chưa kết nối được máy chủ Pelix Remote. Kiểm tra mạng rồi thử lại.");
            return;
        }
        // sessionList() returns a copy, so the loop stays valid if closing a session takes it out
        // of sessions_ through sessionClosed.
        for (auto& session : self->sessionList()) {
            if (session->role == PeerSession::Role::viewer && session->peerId == target) {
                session->close("Mở lại kết nối", true);
            }
        }
        PendingConnect pending;
        // The nonce ties the service's replies to this request: PEER_INFO and connect errors that
        // carry another one are ignored. Resends keep it, while a new connect() draws a fresh one,
        // so a late answer to the replaced request has no effect.
        const Bytes nonce = CryptoUtil::random(pending.nonce.size());
        std::copy(nonce.begin(), nonce.end(), pending.nonce.begin());
        pending.target = target;
        pending.password = std::move(password);
        pending.remember = remember;
        pending.started = self->now();
        self->pending_ = std::move(pending);
        self->reportProgress("Đang tìm máy " + formatDeviceId(target) + "…");
        // Runs in the same queue step that sets pending_, so connectStep cannot see the request
        // while lastSent is still 0.
        self->sendConnect();
    });
}

void Engine::cancelConnect() {
    std::weak_ptr<Engine> weak = weak_from_this();
    q_.post([weak] {
        auto self = weak.lock();
        if (!self) return;
        // Dropping the request stops the resends and makes a PEER_INFO still on its way open no
        // session. The loop below then ends the attempts that had already got as far as a session.
        self->pending_.reset();
        for (auto& session : self->sessionList()) {
            if (session->role == PeerSession::Role::viewer && session->state() != PeerSession::State::established) {
                session->close("Đã huỷ", false);
            }
        }
    });
}

// Used for the first send and for each resend. Target and nonce stay the same, but the timestamp
// is taken anew, so the message is signed again each time, after its fields are filled in.
void Engine::sendConnect() {
    if (!pending_) return;
    ConnectMessage m;
    m.deviceId = ownDeviceId();
    m.target = pending_->target;
    m.nonce = pending_->nonce;
    m.timestamp = wallClockMs();
    m.sign(identity_);
    server_->sendMany({m.encode()});
    pending_->lastSent = now();
}

void Engine::connectStep(uint64_t now) {
    if (!pending_) return;
    // The first comparison guards the unsigned subtraction, which would wrap to a huge value if
    // now were behind started. A request started at 1'000'000 survives a tick at 13'000'000 and is
    // dropped at the next one. This test precedes the resend, so an expired request is not sent
    // once more.
    if (now > pending_->started && now - pending_->started > kConnectGiveUp) {
        pending_.reset();
        reportFailure("Máy chủ không trả lời. Kiểm tra mạng rồi thử lại.");
        return;
    }
    if (now > pending_->lastSent && now - pending_->lastSent > kConnectResend) sendConnect();
}

void Engine::handleIncoming(ByteView message) {
    auto intro = readIntroduction(message);
    if (!intro) return;

    // The acknowledgement goes out before the duplicate test, so an INCOMING that arrives again is
    // answered again even though its session already exists.
    IncomingAckMessage ack;
    ack.nonce = intro->nonce;
    server_->sendMany({ack.encode()});

    // Must stay ahead of makeRoomForOpening: a repeated introduction would otherwise close an
    // opening session without needing a place. It also keeps openSession from replacing the
    // session stored under this token.
    if (sessions_.contains(intro->token)) return;
    // Makes room before the new session enters the table, so the newcomer cannot be picked as the
    // one to close.
    makeRoomForOpening(intro->peerId);
    Log::info("Máy " + formatDeviceId(intro->peerId) + " xin kết nối");

    PeerSession::Setup setup;
    setup.role = PeerSession::Role::host;
    setup.token = intro->token;
    setup.peerId = intro->peerId;
    setup.peerPublicKey = intro->peerPublicKey;
    setup.candidates = usableCandidates(intro->candidates.publicEndpoint, intro->candidates.listed);
    openSession(std::move(setup))->start();
}

void Engine::handlePeerInfo(ByteView message) {
    auto intro = readIntroduction(message);
    if (!intro) return;
    if (!pending_ || pending_->nonce != intro->nonce) return;
    // Taking the request out of pending_ ends its resends and its give-up timer, and makes a
    // second PEER_INFO with the same nonce stop at the test above.
    PendingConnect pending = std::move(*pending_);
    pending_.reset();
    if (sessions_.contains(intro->token)) return;

    PeerSession::Setup setup;
    setup.role = PeerSession::Role::viewer;
    setup.token = intro->token;
    setup.peerId = intro->peerId;
    setup.peerPublicKey = intro->peerPublicKey;
    setup.candidates = usableCandidates(intro->candidates.publicEndpoint, intro->candidates.listed);
    setup.password = std::move(pending.password);
    setup.rememberPassword = pending.remember;
    setup.forceRelay = options_.forceRelay;
    auto session = openSession(std::move(setup));
    // Posted before start(), so this text is queued ahead of anything that starting the session
    // may report.
    reportProgress("Đang mở đường truyền…");
    session->start();
}

void Engine::handleConnectError(ByteView message) {
    if (message.size() < ConnectErrorMessage::kSize || !pending_) return;
    const ConnectErrorMessage m = ConnectErrorMessage::decode(message);
    if (m.nonce != pending_->nonce) return;
    // Copied before the reset, because the error text still needs the machine code.
    const uint32_t target = pending_->target;
    pending_.reset();
    reportFailure(connectErrorText(m.code, target));
}

void Engine::handleSessionEnd(ByteView message) {
    if (message.size() < SessionEndMessage::kSize) return;
    const SessionEndMessage m = SessionEndMessage::decode(message);
    // The token may belong to a session of either role; one that is not in the table is ignored.
    if (auto s = session(m.token)) s->close("Máy chủ đã kết thúc phiên", false);
}

std::vector<IPv4Endpoint> Engine::usableCandidates(const std::optional<IPv4Endpoint>& publicEndpoint,
                                                   const std::vector<IPv4Endpoint>& listed) const {
    return usableCandidates(publicEndpoint, listed, localIPv4Interfaces(), server_->publicEndpoint(),
                            options_.loopback);
}

std::vector<IPv4Endpoint> Engine::usableCandidates(const std::optional<IPv4Endpoint>& publicEndpoint,
                                                   const std::vector<IPv4Endpoint>& listed,
                                                   const std::vector<LocalInterface>& interfaces,
                                                   const std::optional<IPv4Endpoint>& ownPublic, bool loopback) {
    std::vector<IPv4Endpoint> out;
    auto add = [&out](const IPv4Endpoint& e) {
        if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
    };
    // Compares addresses without ports, since two machines behind one NAT share the address but
    // get different ports. If either side's public endpoint is unknown, this is false.
    const bool samePublic = publicEndpoint && ownPublic && publicEndpoint->ip == ownPublic->ip;
    if (loopback) {
        for (const auto& c : listed) add({kLoopbackAddress, c.port});
    }
    for (const auto& c : listed) {
        const bool local = std::any_of(interfaces.begin(), interfaces.end(), [&](const LocalInterface& i) {
            return (c.ip & i.mask) == (i.ip & i.mask);
        });
        if (local || samePublic) add(c);
    }
    if (publicEndpoint) add(*publicEndpoint);
    return out;
}

void Engine::reportProgress(const std::string& text) {
    // The text is captured by value because the step runs later on the main queue, when the
    // caller's string may be gone.
    report([text](EngineDelegate& d, Engine& e) { d.engineConnectProgress(e, text); });
}

void Engine::reportFailure(const std::string& text) {
    Log::warn("Kết nối thất bại: " + text);
    report([text](EngineDelegate& d, Engine& e) { d.engineConnectFailed(e, text); });
}

}  // namespace pelix
