/*
 * Carries one session through punching, hello, auth, established and closed. A 10 ms tick on the
 * engine queue does what depends on time: punching, the viewer's choice of path, handshake
 * resends, pings and timeouts. Received packets enter through handleControl() for the handshake
 * and handleData() for sealed datagrams, which go on to the reliable channel, the file hub or the
 * media side. What is sent to the peer once a path is set leaves through sendRaw(), which follows
 * the current path, direct or relayed. becomeEstablished() connects the consumers, and close()
 * takes them down once.
 */
#include "core/session/peer_session.h"

#include "core/session/engine.h"
#include "core/session/session_files.h"
#include "core/session/session_media.h"
#include "core/support/clock.h"
#include "core/support/log.h"
#include "core/wire/device_id.h"
#include "core/wire/peer_messages.h"
#include "platform/serial_queue.h"

#include <algorithm>

namespace pelix {

namespace {

// Clock values and intervals are in microseconds, so 1'200 * kMs is 1.2 s.
constexpr uint64_t kMs = 1'000;
constexpr uint64_t kSec = 1'000'000;

// The punch windows and the direct, hello and handshake waits are compared with the age since the
// session was created, not since its current state began; the intervals count from the last send.
constexpr uint64_t kTickInterval = 10 * kMs;
constexpr uint64_t kPunchWindow = 20 * kSec;
constexpr uint64_t kFastPunchWindow = 3 * kSec;
constexpr uint64_t kFastPunchInterval = 50 * kMs;
constexpr uint64_t kSlowPunchInterval = 1 * kSec;
constexpr uint64_t kDirectWait = 1'200 * kMs;
constexpr uint64_t kHelloWait = 30 * kSec;
constexpr uint64_t kHandshakeWait = 25 * kSec;
constexpr uint64_t kHandshakeResend = 300 * kMs;
constexpr uint64_t kPingInterval = 250 * kMs;
constexpr uint64_t kIdleLimit = 15 * kSec;
constexpr uint64_t kScheduledCloseDelay = 2 * kSec;
// Reliable message types of the file-transfer hub: OFFER 16 to PULL 22.
constexpr uint8_t kFirstFileMessage = 16;
constexpr uint8_t kLastFileMessage = 22;
constexpr int64_t kMaxRtt = 10'000'000;
constexpr size_t kMaxClockSamples = 40;

std::string describe(const std::vector<IPv4Endpoint>& endpoints) {
    std::string out = "[";
    for (size_t i = 0; i < endpoints.size(); ++i) {
        if (i) out += ", ";
        out += endpoints[i].description();
    }
    return out + "]";
}

}  // namespace

// Takes the first four token bytes as a big-endian number: 01 02 03 04 gives 0x01020304.
uint32_t sessionIdOf(const SessionToken& token) {
    return (uint32_t(token[0]) << 24) | (uint32_t(token[1]) << 16) | (uint32_t(token[2]) << 8) | token[3];
}

bool isPrivateAddress(uint32_t ip) {
    return (ip >> 24) == 10 || (ip >> 20) == ((172u << 4) | 1) || (ip >> 16) == ((192u << 8) | 168);
}

PeerSession::PeerSession(Engine& engine, Setup setup, uint64_t now)
    : role(setup.role),
      token(setup.token),
      sid(sessionIdOf(setup.token)),
      peerId(setup.peerId),
      peerPublicKey(std::move(setup.peerPublicKey)),
      engine_(engine),
      candidates_(std::move(setup.candidates)),
      createdAt_(now),
      lastReceived_(now),
      password_(std::move(setup.password)),
      rememberPassword_(setup.rememberPassword),
      forceRelay_(setup.forceRelay) {
    // Each punch burst sends one packet per candidate, so the list is bounded here and again in
    // addCandidate().
    if (candidates_.size() > kMaxCandidates) candidates_.resize(kMaxCandidates);
}

PeerSession::~PeerSession() = default;

// Separate from the constructor because weak_from_this() works only once a shared_ptr owns the
// session. With manual ticks no timer is made and the caller drives tick() itself.
void PeerSession::start() {
    Log::info(std::string("Phiên ") + (role == Role::host ? "bị điều khiển" : "điều khiển") + " với " +
              formatDeviceId(peerId) + " · ứng viên " + describe(candidates_));
    if (engine_.manualTicks()) return;
    // The session owns the timer, so the callback holds it weakly; a strong reference would keep
    // the session alive through its own timer.
    std::weak_ptr<PeerSession> weak = weak_from_this();
    auto tickNow = [weak] {
        if (auto self = weak.lock()) self->tick(self->engine_.now());
    };
    timer_ = std::make_unique<RepeatingTimer>(engine_.q(), std::chrono::microseconds(kTickInterval), tickNow);
    timer_->start();
    // The timer's first run comes one interval after start; the first punch burst goes out now.
    engine_.q().post(tickNow);
}

// Ends the session silently, with no BYE and no report to the engine, the media side or the file
// hub. A later close() finds the state closed and does nothing.
void PeerSession::detach() {
    state_ = State::closed;
    timer_.reset();
}

// MARK: Tick

void PeerSession::tick(uint64_t now) {
    if (state_ == State::closed) return;
    const uint64_t age = Clock::age(now, createdAt_);

    // Zero means that no close is scheduled.
    if (closeAt_ != 0 && closeAt_ <= now) {
        close(closeAtReason_, false);
        return;
    }

    // Punching goes on beside the handshake and even after establishment, until a direct endpoint
    // is known or 20 s have passed, so a relayed session can still become direct. Testing now >
    // lastPunch_ first keeps the unsigned subtraction below from wrapping.
    if (!directEndpoint_ && !candidates_.empty() && age < kPunchWindow && !forceRelay_ && now > lastPunch_) {
        // Bursts go out every 50 ms during the first 3 s, then once a second.
        const uint64_t interval = age < kFastPunchWindow ? kFastPunchInterval : kSlowPunchInterval;
        if (now - lastPunch_ >= interval) {
            lastPunch_ = now;
            punchBurst();
        }
    }

    switch (state_) {
        case State::punching:
            if (role == Role::host) {
                if (age > kHelloWait) close("Máy điều khiển không gửi lời chào", false);
            } else {
                choosePath(age);
            }
            return;
        case State::hello:
        case State::auth:
            if (role == Role::host) {
                if (age > kHandshakeWait) close("Hết thời gian bắt tay", false);
                return;
            }
            if (now > lastHandshakeSend_ && now - lastHandshakeSend_ >= kHandshakeResend) {
                // The stored bytes are sent again unchanged. The host recognises an identical
                // HELLO and skips its signature check, and it ignores one that carries another
                // ephemeral key.
                const auto& stored = state_ == State::hello ? helloPacket_ : authPacket_;
                if (stored) {
                    sendRaw(*stored);
                    lastHandshakeSend_ = now;
                }
            }
            if (age > kHandshakeWait) fail("Máy đích không phản hồi.");
            return;
        case State::established:
            if (role == Role::viewer && now > lastPing_ && now - lastPing_ >= kPingInterval) {
                lastPing_ = now;
                sendDatagram(SessionDatagrams::ping(now));
            }
            tickReliable(now);
            // The channel's tick may have ended the session, in which case the idle test no longer
            // applies.
            if (state_ != State::established) return;
            if (now > lastReceived_ && now - lastReceived_ > kIdleLimit) {
                close("Mất kết nối với máy " + formatDeviceId(peerId), false);
            }
            return;
        case State::closed:
            return;
    }
}

// Viewer only, and only while punching: sendHello() leaves that state, so a path is chosen once. A
// direct endpoint wins; the relay is taken at once when forced or when there are no candidates,
// otherwise after 1.2 s. At an age of 1.0 s with candidates but no answer, nothing is chosen and
// the next tick tries again.
void PeerSession::choosePath(uint64_t age) {
    std::optional<PeerPath> chosen;
    if (directEndpoint_ && !forceRelay_) {
        chosen = PeerPath::direct(*directEndpoint_);
    } else if (forceRelay_ || candidates_.empty() || age > kDirectWait) {
        chosen = PeerPath::relay();
    }
    if (!chosen) return;
    // The path must be set before sendHello(), since sendRaw() drops a packet when there is none.
    setPath(*chosen);
    Log::info("Chọn đường: " + chosen->description());
    engine_.reportProgress(chosen->isDirect() ? "Đã nối thẳng, đang xác thực…"
                                              : "Không nối thẳng được, đi qua máy chủ…");
    sendHello();
}

void PeerSession::tickReliable(uint64_t now) { reliable().tick(now, ReliableChannel::retransmissionTimeout(srtt())); }

// MARK: Punching

void PeerSession::punchBurst() {
    ++punchSeq_;  // wraps from 65,535 to 0
    PunchPacket punch;
    punch.token = token;
    punch.role = roleByte();
    punch.seq = punchSeq_;
    const Bytes packet = punch.encode();
    for (const auto& endpoint : candidates_) engine_.socket().send(packet, endpoint);
}

// Duplicates, and newcomers to a full list, are dropped. An added endpoint is punched from the
// next burst on.
void PeerSession::addCandidate(const IPv4Endpoint& endpoint) {
    if (std::find(candidates_.begin(), candidates_.end(), endpoint) != candidates_.end()) return;
    if (candidates_.size() >= kMaxCandidates) return;
    candidates_.push_back(endpoint);
    Log::debug([&] { return "Thêm ứng viên phản xạ " + endpoint.description(); });
}

void PeerSession::handlePunch(ByteView packet, const PeerPath& via, bool isAck) {
    const uint8_t peerRole = role == Role::host ? kRoleByteViewer : kRoleByteHost;
    // The relay test comes first because a relayed path has no endpoint to read, and the size test
    // precedes the indexing. A packet bearing this side's own role is ignored.
    if (via.isRelay() || packet.size() < PunchPacket::kSize || packet[PunchPacket::kRoleOffset] != peerRole) return;
    const IPv4Endpoint source = via.endpoint();

    if (!isAck) {
        PunchPacket answer;
        answer.ack = true;
        answer.token = token;
        answer.role = roleByte();
        engine_.socket().send(answer.encode(), source);
        addCandidate(source);
        // A PUNCH shows only that the host's packets arrive here. The viewer waits for an ACK,
        // which shows that its own reach the host as well.
        if (role == Role::viewer) return;
    }

    // A viewer told to use the relay never takes a direct endpoint, whoever answers.
    if (role == Role::viewer && forceRelay_) return;

    if (directEndpoint_) {
        const bool upgrade = isPrivateAddress(source.ip) && !isPrivateAddress(directEndpoint_->ip);
        if (!upgrade) return;
    }
    directEndpoint_ = source;
    Log::info("Đường trực tiếp thông: " + source.description());

    // The host's path follows the viewer's packets instead, and a viewer still punching picks the
    // endpoint up in choosePath() at its next tick. Only a viewer already on the relay is switched
    // here.
    if (role == Role::host || state_ == State::punching) return;
    auto current = path();
    if (current && current->isRelay()) {
        setPath(PeerPath::direct(source));
        Log::info("Chuyển từ máy chủ sang đường trực tiếp " + source.description());
    }
}

// MARK: Packets

void PeerSession::handleControl(uint8_t type, ByteView packet, const PeerPath& via) {
    if (state_ == State::closed) return;
    switch (type) {
        case PeerPacketType::PUNCH:
            handlePunch(packet, via, false);
            return;
        case PeerPacketType::PUNCH_ACK:
            handlePunch(packet, via, true);
            return;
        case PeerPacketType::HELLO:
            handleHello(packet, via);
            return;
        case PeerPacketType::HELLO_REPLY:
            handleHelloReply(packet);
            return;
        case PeerPacketType::AUTH:
            handleAuth(packet, via);
            return;
        case PeerPacketType::AUTH_RESULT:
            handleAuthResult(packet);
            return;
        default:
            return;
    }
}

void PeerSession::handleData(Bytes packet, const PeerPath& via) {
    if (state_ != State::established || !crypto_) return;
    // Opening turns the buffer into plaintext in place. A packet that fails to open is dropped
    // before it can refresh the idle timer or move the path.
    const auto counter = crypto_->openInPlace(packet);
    if (!counter) return;
    lastReceived_ = engine_.now();

    // Only a counter above the highest seen may move the host's path. If 40 came by the new path
    // and 38 arrives late by the old one, 38 is still dispatched but does not pull the path back.
    if (*counter > highestPathCounter_) {
        highestPathCounter_ = *counter;
        if (role == Role::host) {
            const bool moved = path_.withLock([&](std::optional<PeerPath>& current) {
                if (current && *current == via) return false;
                current = via;
                return true;
            });
            if (moved) Log::info("Máy điều khiển đổi đường: " + via.description());
        }
    }

    if (packet.empty()) return;
    const uint8_t type = packet[0];
    if ((type == DatagramType::FILE_DATA || type == DatagramType::FILE_ACK) && files) {
        // Bulk file data: the buffer itself moves on, without its type byte.
        packet.erase(packet.begin());
        files->handleChannel(type, std::move(packet), engine_.packetReceivedAt());
        return;
    }
    ByteReader reader(packet);
    reader.u8();
    dispatchDatagram(type, reader);
}

void PeerSession::dispatchDatagram(uint8_t type, ByteReader& reader) {
    switch (type) {
        case DatagramType::PING:
            answerPing(reader);
            return;
        case DatagramType::PONG: {
            if (reader.remaining() < 24) return;
            const uint64_t t0 = reader.u64(), t1 = reader.u64(), t2 = reader.u64();
            onPong(t0, t1, t2, engine_.now());
            return;
        }
        case DatagramType::RELIABLE_DATA:
            reliable().handleData(reader);
            return;
        case DatagramType::RELIABLE_ACK:
            reliable().handleAck(reader);
            return;
        case DatagramType::FILE_DATA:
        case DatagramType::FILE_ACK:
            if (files) files->handleChannel(type, reader.rest(), engine_.packetReceivedAt());
            return;
        case DatagramType::BYE:
            handleBye(reader);
            return;
        default:
            mediaDatagram(type, reader);
            return;
    }
}

void PeerSession::answerPing(ByteReader& reader) {
    if (reader.remaining() < 8) return;
    const uint64_t t0 = reader.u64();
    const uint64_t t1 = engine_.now();
    const uint64_t t2 = engine_.now();
    sendDatagram(SessionDatagrams::pong(t0, t1, t2));
}

void PeerSession::handleBye(ByteReader& reader) {
    const Bytes body = reader.rest();
    const std::string text = decodeUtf8Lossy(body);
    const std::string machine = "Máy " + formatDeviceId(peerId);
    close(text.empty() ? machine + " đã ngắt kết nối" : machine + " báo: " + text, false);
}

// MARK: Sending

void PeerSession::sendRaw(ByteView packet) const {
    const auto current = path();
    if (!current) return;
    if (current->isDirect()) {
        engine_.socket().send(packet, current->endpoint());
        return;
    }
    const auto relayRole = role == Role::host ? RelayRole::host : RelayRole::viewer;
    engine_.server().sendMany({RelayFrame::encode(token, relayRole, packet)});
}

// True means sealed and handed to sendRaw(), not delivered: the packet may still be lost on the
// way. False means that there are no session keys yet or that sealing failed.
bool PeerSession::sendDatagram(ByteView plaintext) const {
    CryptoSession* cipher = crypto_.get();
    if (!cipher) return false;
    auto sealed = cipher->seal(plaintext);
    if (!sealed) return false;
    sendRaw(*sealed);
    return true;
}

// Posts to the engine queue, where the channel is used, and tests the state there. A message is
// dropped without notice if the session is gone or not established by then.
void PeerSession::sendReliable(uint8_t type, Bytes body) {
    std::weak_ptr<PeerSession> weak = weak_from_this();
    engine_.q().post([weak, type, body = std::move(body)]() mutable {
        auto self = weak.lock();
        if (!self || self->state_ != State::established) return;
        self->reliable().send(type, body);
    });
}

ReliableChannel& PeerSession::reliable() {
    if (!reliable_) {
        // The channel never outlives the session, which owns it; the engine outlives both.
        Engine* engine = &engine_;
        reliable_ = std::make_unique<ReliableChannel>([this](ByteView plaintext) { sendDatagram(plaintext); },
                                                      [engine] { return engine->now(); });
    }
    return *reliable_;
}

// MARK: Keep-alive

void PeerSession::onPong(uint64_t t0, uint64_t t1, uint64_t t2, uint64_t t3) {
    constexpr uint64_t kLimit = uint64_t(1) << 63;
    if (t0 >= kLimit || t1 >= kLimit || t2 >= kLimit || t3 >= kLimit) return;
    const auto s0 = static_cast<int64_t>(t0), s1 = static_cast<int64_t>(t1), s2 = static_cast<int64_t>(t2),
               s3 = static_cast<int64_t>(t3);
    // Times below 2^63 cannot overflow a single difference; the sums can.
    const int64_t there = s3 - s0, held = s2 - s1, out = s1 - s0, back = s2 - s3;
    int64_t rtt = 0, sum = 0;
    if (__builtin_sub_overflow(there, held, &rtt) || __builtin_add_overflow(out, back, &sum)) return;
    if (rtt < 0 || rtt >= kMaxRtt) return;
    const int64_t offset = sum / 2;

    const double previous = srtt();
    // Zero stands for no measurement yet, so the first one is taken whole. After that each counts
    // one eighth: 20,000 followed by 28,000 gives 21,000.
    srtt_.store(previous == 0 ? static_cast<double>(rtt) : 0.875 * previous + 0.125 * static_cast<double>(rtt),
                std::memory_order_relaxed);
    if (clockSamples_.size() >= kMaxClockSamples) clockSamples_.pop_front();
    clockSamples_.push_back({rtt, offset});

    // The offset error is at most half the round trip, so the sample with the shortest one is
    // used. At one ping per 250 ms, 40 samples cover about 10 s.
    const ClockSample* best = &clockSamples_.front();
    for (const auto& sample : clockSamples_) {
        if (sample.rtt < best->rtt) best = &sample;
    }
    clockOffset_.set(best->offset);
}

// MARK: Establishment and closing

void PeerSession::becomeEstablished() {
    state_ = State::established;
    // Until now this held the creation time, since handleData() ignores packets before
    // establishment. Without the reset, a handshake of 16 s would count as idle at the next tick.
    lastReceived_ = engine_.now();
    auto self = shared_from_this();
    engine_.addEstablished(self);

    // The session owns the channel that stores this callback, so a strong capture would form a
    // cycle and neither would be freed.
    std::weak_ptr<PeerSession> weak = self;
    reliable().onMessage = [weak](uint8_t type, Bytes body) {
        auto session = weak.lock();
        if (!session) return;
        if (type >= kFirstFileMessage && type <= kLastFileMessage) {
            if (session->files) session->files->handleMessage(type, std::move(body));
        } else {
            session->mediaMessage(type, std::move(body));
        }
    };

    const auto current = path();
    Log::info("Đã nối với " + formatDeviceId(peerId) + " · " + (current ? current->description() : "?"));
    startMedia();
    if (role == Role::host) {
        engine_.hostStarted(self);
    } else {
        engine_.viewerConnected(self);
    }
}

void PeerSession::close(const std::string& reason, bool notifyPeer) {
    if (state_ == State::closed) return;
    if (notifyPeer && crypto_) {
        if (auto sealed = crypto_->seal(SessionDatagrams::bye(reason))) {
            // The same sealed packet goes out twice because a datagram can be lost and BYE is not
            // resent.
            sendRaw(*sealed);
            sendRaw(*sealed);
        }
    }
    // Set before anything is told of the end, so that a close() called from one of those calls
    // returns at once.
    state_ = State::closed;
    timer_.reset();
    stopMedia();
    // The reason may carry the peer's own words (its BYE).
    Log::info("Đóng phiên với " + formatDeviceId(peerId) + ": " + escapeControl(reason));
    // Keeps the session alive to the end of this method even if the engine drops its own reference
    // in sessionClosed(); files is still used after it.
    auto self = shared_from_this();
    engine_.sessionClosed(self, reason);
    if (files) files->sessionClosed(reason);
}

// The session keeps running for 2 s, so reliable messages already queued can still go out. tick()
// then closes it without a BYE.
void PeerSession::scheduleClose(const std::string& reason) {
    closeAt_ = engine_.now() + kScheduledCloseDelay;
    closeAtReason_ = reason;
}

void PeerSession::fail(const std::string& text) {
    engine_.reportFailure(text);
    close(text, false);
}

// MARK: Media hooks

void PeerSession::startMedia() {
    const auto& factory = engine_.mediaFactory();
    if (!factory) return;
    auto media = factory(shared_from_this());
    if (!media) return;
    // Stored before start(), so that the datagram and message hooks can already reach it while it
    // starts.
    media_.set(media);
    media->start();
}

void PeerSession::stopMedia() {
    if (auto media = media_.get()) media->stop();
}

// Host: NACK, KEYFRAME_REQUEST, FEEDBACK and INPUT_BATCH; viewer: video fragments and input
// acknowledgements. The media side drops the types its role does not take.
void PeerSession::mediaDatagram(uint8_t type, ByteReader& reader) {
    if (auto media = media_.get()) {
        const ByteView all = reader.data();
        // The reader stands after the type byte, and the media side gets a view of the rest, not a
        // copy. The view points into the buffer of handleData() and ends with that call.
        media->handleDatagram(type, all.subspan(reader.pos()));
    }
}

// Reliable messages outside the file range: HOST_INFO, CURSOR, CLIPBOARD_TEXT, VIEWER_SETTINGS.
void PeerSession::mediaMessage(uint8_t type, Bytes body) {
    // The observer comes first because the body is moved away on the next line.
    if (onMediaMessage) onMediaMessage(type, body);
    if (auto media = media_.get()) media->handleMessage(type, std::move(body));
}

}  // namespace pelix
