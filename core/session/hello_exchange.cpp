// The hello exchange, the first half of a session's handshake: the viewer's signed HELLO, the host's
// signed HELLO_REPLY with its password salt and iteration count, the viewer's pinning of the host's
// identity key, the session keys on both ends, and the host's cached password key.

#include "core/crypto/crypto_util.h"
#include "core/session/engine.h"
#include "core/session/peer_session.h"
#include "core/support/clock.h"
#include "core/support/log.h"
#include "core/wire/device_id.h"
#include "core/wire/peer_messages.h"
#include "platform/serial_queue.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace pelix {

namespace {

constexpr uint64_t kMaxClockDifferenceMs = 300'000;
constexpr uint32_t kMinIterations = 50'000;
constexpr uint32_t kMaxIterations = 5'000'000;

// Where the viewer derives its password key, away from the engine queue: the host chooses the
// iteration count, and punching, keep-alives and other sessions must go on meanwhile.
SerialQueue& derivationQueue() {
    // The engine queue is made first so that it outlives this one, which posts onto it.
    Engine::queue();
    // Like the engine queue, it releases OpenSSL's state of its thread before the thread ends.
    struct Queue : SerialQueue {
        Queue() : SerialQueue("plxr.kdf") {}
        ~Queue() { sync([] { OPENSSL_thread_stop(); }); }
    };
    static Queue q;
    return q;
}

}  // namespace

// MARK: Viewer

void PeerSession::sendHello() {
    state_ = State::hello;
    HelloPacket hello;
    hello.token = token;
    hello.deviceId = engine_.store().config([](AppConfig& c) { return c.deviceId; });
    hello.ephemeralKey = eph_.publicKey();
    hello.timeMs = engine_.wallClockMs();
    hello.sign(engine_.identity());
    helloPacket_ = hello.encode();
    sendRaw(*helloPacket_);
    lastHandshakeSend_ = engine_.now();
}

void PeerSession::handleHelloReply(ByteView packet) {
    if (role != Role::viewer || state_ != State::hello || kdfRunning_) return;
    HelloReplyPacket reply;
    try {
        reply = HelloReplyPacket::decode(packet);
    } catch (const ProtoError&) {
        return;
    }
    if (reply.token != token) return;

    if (reply.deviceId != peerId || reply.identityKey != peerPublicKey || reply.iterations < kMinIterations ||
        reply.iterations > kMaxIterations) {
        fail("Máy đích trả lời sai giao thức.");
        return;
    }
    const Bytes ownEphemeral = eph_.publicKey();
    if (!HelloReplyPacket::verify(packet, reply, ownEphemeral)) return;

    if (auto pinned = engine_.pinnedKey(reply.deviceId); pinned && *pinned != reply.identityKey) {
        fail("Khoá nhận dạng của máy " + formatDeviceId(reply.deviceId) +
             " đã đổi so với lần trước — có thể bị giả mạo, đã dừng.");
        return;
    }

    // The reply is signed by the host itself, and its resends carry the same key: a key that
    // cannot be agreed with will never become usable, so waiting for another reply is pointless.
    auto secret = eph_.agree(reply.ephemeralKey);
    if (!secret) {
        fail("Máy đích trả lời sai giao thức.");
        return;
    }

    kdfRunning_ = true;
    engine_.reportProgress("Đang kiểm tra mật khẩu…");
    const uint32_t ownId = engine_.store().config([](AppConfig& c) { return c.deviceId; });
    Bytes transcript = handshakeTranscript(token, ownId, engine_.identity().publicKey(), ownEphemeral, reply.deviceId,
                                           reply.identityKey, reply.ephemeralKey, reply.salt, reply.iterations);

    // The derivation keeps the session alive until it is done; the result is applied on the engine
    // queue, where the state is tested again.
    derivationQueue().post([self = shared_from_this(), secret = std::move(*secret), password = password_.value_or(""),
                            salt = std::move(reply.salt), iterations = reply.iterations,
                            transcript = std::move(transcript)]() mutable {
        const Bytes passwordKey = CryptoUtil::pbkdf2(password, salt, iterations);
        SessionKeys keys = SessionKeys::derive(secret, passwordKey, transcript);
        Engine::queue().post([self = std::move(self), keys = std::move(keys)]() mutable {
            self->finishHelloReply(std::move(keys));
        });
    });
}

void PeerSession::finishHelloReply(SessionKeys keys) {
    kdfFinished_ = true;
    if (state_ != State::hello) return;  // closed meanwhile: the keys are dropped
    keys_ = std::move(keys);
    AuthPacket auth;
    auth.token = token;
    auth.proof = CryptoUtil::hmacSha256(keys_->authV, keys_->transcript);
    authPacket_ = auth.encode();
    state_ = State::auth;
    sendRaw(*authPacket_);
    lastHandshakeSend_ = engine_.now();
}

// MARK: Host

void PeerSession::handleHello(ByteView packet, const PeerPath& via) {
    if (role != Role::host) return;
    HelloPacket hello;
    try {
        hello = HelloPacket::decode(packet);
    } catch (const ProtoError&) {
        return;
    }
    if (hello.token != token) return;
    // Once one HELLO has been answered, one with another ephemeral key is ignored whatever it
    // holds, so it is not worth a signature check: the token travels in clear in every PUNCH.
    if (viewerEphSeen_ && hello.ephemeralKey != *viewerEphSeen_) return;

    const uint64_t wall = engine_.wallClockMs();
    const uint64_t skew = hello.timeMs > wall ? hello.timeMs - wall : wall - hello.timeMs;
    bool valid = hello.deviceId == peerId && hello.identityKey == peerPublicKey && skew < kMaxClockDifferenceMs;
    if (valid && !(validHello_ && std::equal(packet.begin(), packet.end(), validHello_->begin(), validHello_->end()))) {
        if (!peerKey_) peerKey_.emplace(peerPublicKey);
        valid = HelloPacket::verify(packet, hello, *peerKey_);
    }
    if (!valid) {
        engine_.noteBadHello(via);
        return;
    }
    validHello_ = Bytes(packet.begin(), packet.end());

    // Once established, the viewer has had the reply (its AUTH was made from it), so a HELLO now is
    // a late copy or a replay by anyone who saw one go by in clear, from any source address. It
    // never moves the path, which the viewer's sealed packets steer from here on, and the reply
    // goes again only where the session already sends.
    if (state_ == State::established) {
        if (path() == via && helloReplyPacket_) sendRaw(*helloReplyPacket_);
        return;
    }

    // Before that, only a HELLO that passed every check moves the host's path: the viewer's
    // resends may come by another path than the first.
    setPath(via);

    if (viewerEphSeen_) {
        if (hello.ephemeralKey == *viewerEphSeen_ && helloReplyPacket_) sendRaw(*helloReplyPacket_);
        return;
    }
    if (state_ != State::punching) return;

    // The HELLO is signed by the viewer and its resends carry the same key: one that cannot be
    // agreed with never will, so the session ends now instead of holding its place for 30 s.
    auto secret = eph_.agree(hello.ephemeralKey);
    if (!secret) {
        close("Máy điều khiển gửi lời chào sai giao thức", false);
        return;
    }
    auto passwordKey = engine_.hostPasswordKey();
    if (!passwordKey) {
        Log::error("Muối mật khẩu trong cấu hình không dùng được, không trả lời máy " + formatDeviceId(peerId));
        close("Máy này chưa sẵn sàng nhận kết nối", false);
        return;
    }
    viewerEphSeen_ = hello.ephemeralKey;

    const uint32_t ownId = engine_.store().config([](AppConfig& c) { return c.deviceId; });
    const Bytes ownEphemeral = eph_.publicKey();
    const Bytes transcript = handshakeTranscript(token, hello.deviceId, hello.identityKey, hello.ephemeralKey, ownId,
                                                 engine_.identity().publicKey(), ownEphemeral, passwordKey->salt,
                                                 passwordKey->iterations);
    keys_ = SessionKeys::derive(*secret, passwordKey->key, transcript);

    HelloReplyPacket reply;
    reply.token = token;
    reply.deviceId = ownId;
    reply.ephemeralKey = ownEphemeral;
    reply.salt = passwordKey->salt;
    reply.iterations = passwordKey->iterations;
    reply.sign(engine_.identity(), hello.ephemeralKey);
    helloReplyPacket_ = reply.encode();
    state_ = State::auth;
    sendRaw(*helloReplyPacket_);
}

// MARK: Engine

std::optional<Engine::PasswordKey> Engine::hostPasswordKey() {
    auto [password, saltText] = store_.config([](AppConfig& c) { return std::make_pair(c.password, c.passwordSalt); });
    const auto decoded = CryptoUtil::base64Decode(saltText);
    Bytes salt;
    if (!decoded) {
        salt = Bytes(HelloReplyPacket::kSaltSize, 0);
    } else if (decoded->size() == HelloReplyPacket::kSaltSize) {
        salt = *decoded;
    } else {
        // The reply has room for 16 bytes only; a salt cut or padded to fit would not be the salt
        // the password key must be derived from.
        return std::nullopt;
    }
    if (pwCache_ && pwCache_->password == password && pwCache_->salt == salt) {
        return PasswordKey{salt, kdfIterations, pwCache_->key};
    }
    const uint64_t started = Clock::nowUs();
    Bytes key = CryptoUtil::pbkdf2(password, salt, kdfIterations);
    ++passwordKeyDerivations_;
    Log::debug([&] {
        return "PBKDF2 " + std::to_string(kdfIterations) + " vòng: " +
               std::to_string(Clock::age(Clock::nowUs(), started) / 1000) + " ms";
    });
    pwCache_ = CachedPasswordKey{password, salt, key};
    return PasswordKey{std::move(salt), kdfIterations, std::move(key)};
}

std::optional<Bytes> Engine::pinnedKey(uint32_t id) const {
    const auto hosts = store_.config([](AppConfig& c) { return c.knownHosts; });
    for (const auto& host : hosts) {
        if (host.id == id) return CryptoUtil::base64Decode(host.publicKey);
    }
    return std::nullopt;
}

}  // namespace pelix
