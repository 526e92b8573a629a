// The password proof, the second half of a session's handshake: the viewer's AUTH, the host's
// AUTH_RESULT with its own proof or a refusal, the host's wrong-password lock-out and its one
// controller at a time, and the viewer's list of known hosts.

#include "core/crypto/crypto_util.h"
#include "core/session/engine.h"
#include "core/session/peer_session.h"
#include "core/support/log.h"
#include "core/wire/device_id.h"
#include "core/wire/peer_messages.h"

#include <algorithm>
#include <cmath>

namespace pelix {

namespace {

// Wrong passwords allowed before a lock-out; the fifth brings the first one.
constexpr int kFreeFailures = 4;
constexpr double kFirstLockoutSeconds = 30;
constexpr double kLongestLockoutSeconds = 900;
// One below the uint16_t maximum, because handleAuth adds 1 after applying it.
constexpr uint64_t kMaxRetryAfter = 65'534;
constexpr size_t kMaxKnownHosts = 20;

}  // namespace

// MARK: Host

void PeerSession::handleAuth(ByteView packet, const PeerPath& via) {
    if (role != Role::host) return;
    AuthPacket auth;
    try {
        auth = AuthPacket::decode(packet);
    } catch (const ProtoError&) {
        return;
    }
    if (auth.token != token) return;

    if (state_ == State::established) {
        // Our result was lost: the same answer again, and no second cipher.
        if (authResultPacket_) sendRaw(*authResultPacket_);
        return;
    }
    // With closeAt_ set, a further AUTH is neither judged nor counted as another failure.
    if (state_ != State::auth || !keys_ || closeAt_ != 0) return;

    const uint64_t now = engine_.now();
    // Tested before the proof, so during a lock-out even the right password is refused, and
    // attempts made then do not lengthen it.
    if (now < engine_.lockedUntil()) {
        // Microseconds become whole seconds, rounded down, and the 1 added below makes up for
        // that: 29.4 s left is sent as 30, and the viewer is never told 0.
        const uint64_t left = (engine_.lockedUntil() - now) / 1'000'000;
        sendAuthFail(static_cast<uint8_t>(AuthFail::lockedOut), static_cast<uint16_t>(std::min(left, kMaxRetryAfter) + 1));
        scheduleClose("Đang khoá do nhập sai mật khẩu nhiều lần");
        return;
    }

    const Bytes expected = CryptoUtil::hmacSha256(keys_->authV, keys_->transcript);
    // Compared in constant time, so the duration does not reveal how much of the proof matched.
    if (!CryptoUtil::constantTimeEqual(auth.proof, expected)) {
        engine_.recordAuthFailure();
        Log::warn("Máy " + formatDeviceId(peerId) + " nhập sai mật khẩu");
        sendAuthFail(static_cast<uint8_t>(AuthFail::wrongPassword), 0);
        scheduleClose("Sai mật khẩu");
        return;
    }

    // The path is taken over only once the proof has matched. The busy answer likewise goes only
    // to a viewer that knows the password, and it leaves the failure count as it was.
    setPath(via);
    if (engine_.hasOtherController(*this)) {
        sendAuthFail(static_cast<uint8_t>(AuthFail::busy), 0);
        scheduleClose("Đang có người khác điều khiển");
        return;
    }

    engine_.clearAuthFailures();
    // The viewer passes the same two keys in the opposite order and the opposite flag; the two
    // calls must stay mirrored.
    crypto_ = std::make_unique<CryptoSession>(sid, keys_->h2v, keys_->v2h, false);
    authResultPacket_ = AuthResultPacket::success(token, CryptoUtil::hmacSha256(keys_->authH, keys_->transcript));
    sendRaw(*authResultPacket_);
    becomeEstablished();
}

void PeerSession::sendAuthFail(uint8_t code, uint16_t retryAfter) {
    const Bytes refusal = AuthResultPacket::refusal(token, static_cast<AuthFail>(code), retryAfter);
    // Sent twice so that losing one datagram does not cost the viewer the reason.
    sendRaw(refusal);
    sendRaw(refusal);
}

// MARK: Viewer

void PeerSession::handleAuthResult(ByteView packet) {
    if (role != Role::viewer || state_ != State::auth || !keys_) return;
    AuthResultPacket result;
    try {
        result = AuthResultPacket::decode(packet);
    } catch (const ProtoError&) {
        return;
    }
    if (result.token != token) return;

    if (result.status != 1) {
        fail(authFailText(result.code, result.retryAfter));
        return;
    }
    const Bytes expected = CryptoUtil::hmacSha256(keys_->authH, keys_->transcript);
    // A success without a proof is treated like a wrong one. The host proves itself with authH,
    // not authV, so returning the viewer's own proof does not pass.
    if (!result.proof || !CryptoUtil::constantTimeEqual(*result.proof, expected)) {
        fail("Máy đích không chứng minh được nó biết mật khẩu — đã dừng.");
        return;
    }
    crypto_ = std::make_unique<CryptoSession>(sid, keys_->v2h, keys_->h2v, true);
    // Reached only after the host's proof, so a host that failed it is not stored.
    engine_.rememberHost(peerId, peerPublicKey, password_, rememberPassword_);
    becomeEstablished();
}

// MARK: Engine

double Engine::lockoutSeconds(int failures) {
    if (failures <= kFreeFailures) return 0;
    // Doubles with each failure past the free ones: the 5th gives 30 s, the 6th 60, the 9th 480,
    // and the 10th would give 960 but is held at 900.
    return std::min(std::ldexp(kFirstLockoutSeconds, failures - kFreeFailures - 1), kLongestLockoutSeconds);
}

void Engine::recordAuthFailure() {
    // The count outlasts the lock-out, so the next wrong password after it locks for longer.
    // clearAuthFailures() sets it back.
    const int n = ++authFailures_;
    if (n <= kFreeFailures) return;
    const double seconds = lockoutSeconds(n);
    lockedUntil_ = now() + static_cast<uint64_t>(seconds * 1'000'000);
    Log::warn("Sai mật khẩu " + std::to_string(n) + " lần, khoá " + std::to_string(static_cast<int64_t>(seconds)) +
              " giây");
}

void Engine::clearAuthFailures() {
    authFailures_ = 0;
    lockedUntil_ = 0;
}

void Engine::rememberHost(uint32_t id, ByteView publicKey, const std::optional<std::string>& password, bool remember) {
    const std::string key = CryptoUtil::base64Encode(publicKey);
    store_.config([&](AppConfig& c) {
        KnownHost entry;
        entry.id = id;
        auto found = std::find_if(c.knownHosts.begin(), c.knownHosts.end(), [id](const KnownHost& h) { return h.id == id; });
        // Starts from the stored entry, so fields not set below keep their values.
        if (found != c.knownHosts.end()) entry = *found;
        entry.publicKey = key;
        entry.lastUsed = KnownHost::now();
        // Without remember, a password saved earlier is removed too.
        entry.password = remember ? password : std::nullopt;
        // Removing the old entry and inserting at the front avoids duplicates and keeps the list
        // ordered by latest use, so the resize drops the hosts unused for longest.
        std::erase_if(c.knownHosts, [id](const KnownHost& h) { return h.id == id; });
        c.knownHosts.insert(c.knownHosts.begin(), std::move(entry));
        if (c.knownHosts.size() > kMaxKnownHosts) c.knownHosts.resize(kMaxKnownHosts);
    });
    store_.save();
}

}  // namespace pelix
