/*
 * Introduces registered machines to each other and relays frames between them when asked. Messages
 * enter through handle, which sends each by type to a handler; answers leave through send.
 * REGISTER fills the machine table and the two route indexes, CONNECT uses them to create a
 * session and tell both sides, and RELAY and INCOMING_ACK rely on the sender's route instead of a
 * signature. Each session is also indexed by request and by invitation, and those entries must go
 * when it does. The caller passes the time in and must call tick regularly, or nothing is resent,
 * expired or summarised.
 */
#include "server/rendezvous_service.h"

#include "core/support/clock.h"
#include "core/support/log.h"
#include "core/wire/device_id.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace pelix {
namespace {

// The first four token bytes in hex: the session id that heads every data packet anyway, so it
// identifies a session in the log without giving the token away.
std::string tokenLabel(const SessionToken& token) {
    // Eight hex digits and the terminating zero: bytes 0a ff 00 1b become "0aff001b".
    char text[9];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", token[0], token[1], token[2], token[3]);
    return text;
}

// Any value other than host is named as the viewer, so callers check the role's range first, as
// handleRelay does.
const char* roleName(uint8_t role) {
    return role == static_cast<uint8_t>(RelayRole::host) ? "máy được điều khiển" : "máy điều khiển";
}

// The smaller value is taken from the larger because unsigned subtraction wraps: distance(5, 8) is
// 3, while 5 - 8 would be a huge number and fail every limit.
uint64_t distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

// Tokens made by newToken are random throughout, so their first eight bytes already spread well.
// memcpy reads them without requiring the token to be aligned for a uint64_t.
size_t RendezvousService::TokenHash::operator()(const SessionToken& t) const noexcept {
    uint64_t v;
    std::memcpy(&v, t.data(), sizeof v);
    return std::hash<uint64_t>()(v);
}

// The machine code goes into the upper 32 bits, so two machines that pick the same nonce still get
// different hash inputs. In byIncoming_ the same key type carries the host's code in the viewer
// field.
size_t RendezvousService::RequestKeyHash::operator()(const RequestKey& k) const noexcept {
    uint64_t v;
    std::memcpy(&v, k.nonce.data(), sizeof v);
    return std::hash<uint64_t>()(v ^ (static_cast<uint64_t>(k.viewer) << 32));
}

// budget_ reads settings_ and not the parameter, which has been moved from by then. Members are
// initialised in declaration order, so settings_ must stay declared before budget_.
RendezvousService::RendezvousService(Settings settings, Sender send)
    : settings_(std::move(settings)), send_(std::move(send)), budget_(settings_.signatureBudget) {}

// Used only to judge the timestamps that clients sign; ages and time-outs use the caller's now. A
// clock set before the epoch gives 0, since casting a negative count would turn it into an
// enormous time.
uint64_t RendezvousService::wallClockMs() const {
    if (settings_.wallClockMs) return settings_.wallClockMs();
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// Setting the current value again does nothing, so the log shows changes only. The flag acts in
// three places: handle drops incoming UDP, send drops outgoing UDP, and preferredRoute passes over
// UDP routes.
void RendezvousService::setUdpBlocked(bool blocked) {
    if (settings_.udpBlocked == blocked) return;
    settings_.udpBlocked = blocked;
    Log::info(blocked ? "UDP: ngừng đọc và trả lời (chế độ thử)" : "UDP: đọc và trả lời lại");
}

// Receiving

void RendezvousService::handle(ByteView message, const ServiceRoute& from, uint64_t now) {
    if (from.kind == ServiceRoute::Kind::udp && settings_.udpBlocked) return;
    try {
        handleOne(message, from, now, nullptr);
    } catch (const std::exception& e) {
        // Malformed input is caught by each handler; this is a fault of the service itself, which
        // must not take the other machines down with it.
        Log::error(std::string("Lỗi khi xử lý tin từ ") + from.description() + ": " + e.what());
    }
}

// batch is null for a message that came by itself and points to the shared count for a record
// unpacked from a BATCH. That one pointer both limits the signed records and marks that we are
// already inside a batch.
void RendezvousService::handleOne(ByteView message, const ServiceRoute& from, uint64_t now, BatchState* batch) {
    if (message.empty()) return;
    const bool isSigned = message[0] == ServiceType::REGISTER || message[0] == ServiceType::CONNECT;
    // Signed records are limited because each may cost a signature check. The count rises before
    // the comparison, so exactly kMaxSignedPerBatch of them go through; later ones are counted and
    // skipped, while unsigned records in the same batch are still handled.
    if (isSigned && batch && ++batch->signedRecords > kMaxSignedPerBatch) {
        ++counters_.excessSignedRecords;
        return;
    }
    switch (message[0]) {
        case ServiceType::REGISTER:
            handleRegister(message, from, now);
            break;
        case ServiceType::CONNECT:
            handleConnect(message, from, now);
            break;
        case ServiceType::INCOMING_ACK:
            handleIncomingAck(message, from, now);
            break;
        case ServiceType::RELAY:
            handleRelay(message, from, now);
            break;
        case ServiceType::BATCH: {
            if (batch) return;  // batches do not nest
            if (from.kind == ServiceRoute::Kind::udp) {
                // Clients batch only on the WebSocket; over UDP a BATCH would only let one forged
                // datagram carry hundreds of records.
                ++counters_.udpBatches;
                return;
            }
            BatchState state;
            for (ByteView record : Batch::decode(message)) {
                if (record[0] == ServiceType::BATCH) continue;
                handleOne(record, from, now, &state);
            }
            break;
        }
        default:
            Log::debug([&] { return "Bỏ tin loại " + std::to_string(message[0]) + " từ " + from.description(); });
            break;
    }
}

// The checks run from cheap to costly: format, version, machine code, endpoint holder, budget,
// then signature. Nothing is answered before the signature holds, so every reply goes to someone
// who owns the key in the message. The machine entry changes only after the last refusal.
void RendezvousService::handleRegister(ByteView message, const ServiceRoute& from, uint64_t now) {
    RegisterMessage m;
    try {
        m = RegisterMessage::decode(message);
    } catch (const ProtoError&) {
        Log::debug([&] { return "Bỏ REGISTER hỏng từ " + from.description(); });
        return;
    }
    if (m.version != kServiceProtocolVersion) {
        Log::debug([&] { return "Bỏ REGISTER phiên bản " + std::to_string(m.version) + " từ " + from.description(); });
        return;
    }
    // Refusals before a registered key vouches for the sender are counted, not logged one by one:
    // anyone can send them at any rate.
    if (!isValidDeviceId(m.deviceId)) {
        ++counters_.malformedRegisters;
        return;
    }
    Machine* machine = findMachine(m.deviceId);
    // A UDP endpoint held by another machine's key stays with it: only the same key may move it to
    // a new machine code (a program that changed its code). Anyone can write a datagram that seems
    // to come from any endpoint, but only its owner can write on a WebSocket connection, which may
    // carry several machines. Decided before any check: no signature could change the answer.
    if (auto holder = from.kind == ServiceRoute::Kind::udp ? machineOn(from) : std::nullopt;
        holder && *holder != m.deviceId) {
        const Machine* other = findMachine(*holder);
        // With the same key the REGISTER goes on, and setRoute later takes the endpoint from the
        // old machine code.
        if (other && other->publicKey != m.publicKey) {
            ++counters_.heldEndpoints;
            return;
        }
    }
    if (!mayCheck(machine, m.publicKey, from, now)) {
        ++counters_.uncheckedRegisters;
        return;
    }
    const bool sameKey = machine && machine->publicKey == m.publicKey;
    // For a known machine with the same key, the stored, already built key is used; otherwise the
    // message is checked against the key it carries. That second case proves only that the sender
    // owns that key, not that the machine code is theirs, which is settled below.
    if (sameKey ? !m.verify(*machine->key) : !m.verify()) {
        ++counters_.forgedRegisters;
        return;
    }
    const std::string who = "máy " + formatDeviceId(m.deviceId);
    uint64_t skew = distance(m.timestamp, wallClockMs());
    if (skew > kMaxClockSkewMs) {
        ++counters_.skewedRegisters;
        Log::debug([&] { return "Từ chối " + who + ": đồng hồ lệch " + std::to_string(skew / 1000) + " s"; });
        send(from, RejectedMessage{RejectCode::clockSkew}.encode());
        return;
    }

    // The first key to register a machine code keeps it for as long as the entry exists. Once
    // expire has removed a silent machine, the code is free for whichever key registers it next.
    if (machine && !sameKey) {
        ++counters_.takenCodes;
        Log::debug([&] { return "Từ chối " + who + ": mã máy đã thuộc một khoá khác (" + from.description() + ")"; });
        send(from, RejectedMessage{RejectCode::machineCodeTaken}.encode());
        return;
    }

    // Built before the timestamp test because both a confirmed repeat and a fresh registration
    // send it. Only UDP fills in the public endpoint, as the address this service saw the datagram
    // come from.
    RegisteredMessage answer;
    answer.deviceId = m.deviceId;
    if (from.kind == ServiceRoute::Kind::udp) answer.publicEndpoint = from.remote;
    answer.flags = kRegisteredFlagBatch;

    // Accepted timestamps strictly increase for a machine: after 5000, both 4999 and 5000 land
    // here and 5001 goes on. The rule spans both transports, so a client registering over UDP and
    // then the WebSocket needs a later timestamp for the second, or that route is not added.
    if (machine && m.timestamp <= machine->lastTimestamp) {
        // A duplicate, reordered or replayed REGISTER: it may confirm the route the machine already
        // holds, but it never moves it or keeps the machine alive.
        const auto& held = from.kind == ServiceRoute::Kind::udp ? machine->udp : machine->ws;
        if (held && held->sameAs(from)) {
            send(from, answer.encode());
        } else {
            Log::debug([&] { return "Bỏ REGISTER cũ của " + who + " từ " + from.description(); });
        }
        return;
    }

    bool isNew = machine == nullptr;
    // The verifying key is built once here and kept, so later REGISTER and CONNECT checks for this
    // machine can reuse it.
    if (isNew) {
        machine = &machines_[m.deviceId];
        machine->id = m.deviceId;
        machine->publicKey = m.publicKey;
        machine->key = std::make_shared<VerifyingKey>(m.publicKey);
    }
    const auto& held = from.kind == ServiceRoute::Kind::udp ? machine->udp : machine->ws;
    // Must be worked out before setRoute, which overwrites the route that held refers to.
    bool routeChanged = !held || !held->sameAs(from);
    machine->candidates = std::move(m.candidates);
    machine->lastTimestamp = m.timestamp;
    machine->lastSeen = now;
    setRoute(*machine, from, now);

    // note is asked only when there is something to report, so routine renewals don't use up log
    // lines. When it declines, the event is counted in unloggedNew_ and logMachineSummary reports
    // it later.
    if ((isNew || routeChanged) && !machineLines_.note(now)) {
        ++unloggedNew_;
    } else if (isNew) {
        Log::info("Máy " + formatDeviceId(machine->id) + " đăng ký qua " + from.description());
    } else if (routeChanged) {
        Log::info("Máy " + formatDeviceId(machine->id) + " có thêm đường " + from.description());
    }
    send(from, answer.encode());
}

// First settles who asks and where the answer may go, then whether this is a repeat, then whether
// the target can be reached. Only after that is a session made, so a refused request leaves none
// behind.
void RendezvousService::handleConnect(ByteView message, const ServiceRoute& from, uint64_t now) {
    ConnectMessage m;
    try {
        m = ConnectMessage::decode(message);
    } catch (const ProtoError&) {
        Log::debug([&] { return "Bỏ CONNECT hỏng từ " + from.description(); });
        return;
    }
    if (m.version != kServiceProtocolVersion) return;

    // Each error carries the request's nonce, which lets the asker match it to the attempt it
    // belongs to.
    auto error = [&](const ServiceRoute& to, uint8_t code) { send(to, ConnectErrorMessage{m.nonce, code}.encode()); };

    Machine* asker = findMachine(m.deviceId);
    if (!asker) {
        ++counters_.strangerConnects;
        error(from, ConnectErrorCode::notRegistered);
        return;
    }
    const std::string who = "máy " + formatDeviceId(asker->id);
    // False too when the route belongs to no machine, since an empty optional never equals a
    // value.
    bool fromAskerRoute = machineOn(from) == asker->id;
    if (!mayCheck(asker, asker->publicKey, from, now)) {
        ++counters_.uncheckedConnects;
        return;
    }
    if (!m.verify(*asker->key)) {
        // Unsigned by the registered key: answered only on the asker's own route, so that a forged
        // request cannot make the service write to an address of the forger's choosing.
        ++counters_.forgedConnects;
        if (fromAskerRoute) error(from, ConnectErrorCode::notAuthenticated);
        return;
    }
    // A validly signed CONNECT may arrive by a path not on record, for example after the asker's
    // port changed. The answer then goes to a route the asker registered, not to the address the
    // datagram claims to come from.
    std::optional<ServiceRoute> reply = fromAskerRoute ? std::optional(from) : preferredRoute(*asker, now);
    if (!reply) {
        Log::debug([&] { return "Bỏ CONNECT của " + who + ": không có đường trả lời"; });
        return;
    }
    uint64_t skew = distance(m.timestamp, wallClockMs());
    if (skew > kMaxClockSkewMs) {
        Log::warn("Từ chối CONNECT của " + who + ": đồng hồ lệch " + std::to_string(skew / 1000) + " s");
        error(*reply, ConnectErrorCode::notAuthenticated);
        return;
    }

    // A client that missed the answer can repeat its CONNECT with the same nonce and gets the
    // stored PEER_INFO with the same token, not a second session. This comes before the limiter so
    // that repeats don't count as new attempts. sessions_.at relies on expire removing the
    // byRequest_ entry together with the session.
    if (auto known = byRequest_.find(RequestKey{asker->id, m.nonce}); known != byRequest_.end()) {
        Session& session = sessions_.at(known->second);
        if (session.host != m.target) return;  // the same nonce for another target: not a repeat
        session.lastActivity = now;
        send(*reply, session.peerInfo);
        Log::debug([&] { return "Phiên " + tokenLabel(session.token) + ": CONNECT lặp lại, gửi lại PEER_INFO"; });
        return;
    }

    const std::string target = "máy " + formatDeviceId(m.target);
    // Placed before the target is looked at, so requests for unknown or offline machines pass
    // through the limiter as well.
    if (settings_.limitConnects && !limiter_.allow(asker->id, m.nonce, from.remote.ip, now)) {
        if (limitLines_.note(now)) Log::warn("Từ chối CONNECT của " + who + " tới " + target + ": quá nhiều lần thử");
        error(*reply, ConnectErrorCode::tooManyAttempts);
        return;
    }
    if (m.target == asker->id) {
        Log::info("Từ chối CONNECT của " + who + ": tự nối chính mình");
        error(*reply, ConnectErrorCode::ownMachine);
        return;
    }
    Machine* host = findMachine(m.target);
    if (!host) {
        Log::info("Từ chối CONNECT của " + who + ": không có máy mang mã " + std::to_string(m.target));
        error(*reply, ConnectErrorCode::unknownMachine);
        return;
    }
    // Being registered does not mean being reachable: a machine that had only a WebSocket stays in
    // the table after that connection closes, until expire removes it.
    auto hostRoute = preferredRoute(*host, now);
    if (!hostRoute) {
        Log::info("Từ chối CONNECT của " + who + ": " + target + " không có đường nối");
        error(*reply, ConnectErrorCode::machineOffline);
        return;
    }

    // Both introductions are encoded once and kept in the session, so a resent INCOMING or a
    // repeated PEER_INFO is byte for byte the first one. They share the nonce and token, and each
    // describes the other side: INCOMING tells the host about the asker, PEER_INFO tells the asker
    // about the host.
    Session session;
    session.token = newToken();
    session.nonce = m.nonce;
    session.host = host->id;
    session.viewer = asker->id;
    session.createdAt = now;
    session.lastActivity = now;

    IntroductionMessage incoming;
    incoming.type = ServiceType::INCOMING;
    incoming.nonce = m.nonce;
    incoming.token = session.token;
    incoming.peerId = asker->id;
    incoming.peerPublicKey = asker->publicKey;
    incoming.candidates = candidatesOf(*asker, now);
    session.incoming = incoming.encode();

    IntroductionMessage peerInfo;
    peerInfo.type = ServiceType::PEER_INFO;
    peerInfo.nonce = m.nonce;
    peerInfo.token = session.token;
    peerInfo.peerId = host->id;
    peerInfo.peerPublicKey = host->publicKey;
    peerInfo.candidates = candidatesOf(*host, now);
    session.peerInfo = peerInfo.encode();

    send(*hostRoute, session.incoming);
    // Starts the resend interval; without it, the next tick would send the INCOMING again at once.
    session.incomingSentAt = now;
    send(*reply, session.peerInfo);

    Log::info("Phiên " + tokenLabel(session.token) + ": giới thiệu " + who + " (điều khiển) với " + target);
    byRequest_.emplace(RequestKey{asker->id, m.nonce}, session.token);
    // A list, because two viewers may choose the same nonce for the same host. The session is
    // moved into sessions_ last, after both indexes have copied its token.
    byIncoming_[RequestKey{host->id, m.nonce}].push_back(session.token);
    sessions_.emplace(session.token, std::move(session));
}

// The message has no signature here, so the route it came by decides which host is speaking. It
// names a nonce and no token, so every session of that host under that nonce is marked, which ends
// the resending for them.
void RendezvousService::handleIncomingAck(ByteView message, const ServiceRoute& from, uint64_t now) {
    IncomingAckMessage m;
    try {
        m = IncomingAckMessage::decode(message);
    } catch (const ProtoError&) {
        return;
    }
    auto host = machineOn(from);
    if (!host) return;
    auto sessions = byIncoming_.find(RequestKey{*host, m.nonce});
    if (sessions == byIncoming_.end()) return;
    for (const SessionToken& token : sessions->second) {
        auto it = sessions_.find(token);
        if (it == sessions_.end()) continue;
        Session& session = it->second;
        session.lastActivity = now;
        if (!session.incomingAcked) {
            session.incomingAcked = true;
            Log::info("Phiên " + tokenLabel(token) + ": máy " + formatDeviceId(*host) + " đã nhận lời mời");
        }
    }
}

// A frame passes only if its token names a session, its role is valid and it came by a route of
// the machine holding that role. It is then forwarded unchanged over the other machine's preferred
// route, chosen anew for each frame so that relaying follows a route change.
void RendezvousService::handleRelay(ByteView message, const ServiceRoute& from, uint64_t now) {
    RelayFrame frame;
    try {
        frame = RelayFrame::decode(message);
    } catch (const ProtoError&) {
        ++counters_.refusedFrames;
        return;
    }
    auto sender = machineOn(from);
    auto it = sessions_.find(frame.token);
    if (it == sessions_.end()) {
        ++counters_.refusedFrames;
        ++counters_.unknownTokens;
        // Tell a registered sender that the session is gone, so it ends at once rather than after
        // its own silence time-out; an unknown sender gets nothing. Nothing is kept per token:
        // the tokens are the sender's to choose.
        if (sender) sendSessionEnd(frame.token, SessionEndReason::unknownSession, from);
        return;
    }
    Session& session = it->second;
    // role comes straight from the message and is used below as an index into frames and bytes, so
    // this check must stay ahead of them.
    if (frame.role > static_cast<uint8_t>(RelayRole::host)) {
        ++counters_.refusedFrames;
        return;
    }
    bool fromHost = frame.role == static_cast<uint8_t>(RelayRole::host);
    uint32_t member = fromHost ? session.host : session.viewer;
    uint32_t other = fromHost ? session.viewer : session.host;
    // Knowing the token is not enough: a third machine is refused, and so is a viewer whose frame
    // claims the host role.
    if (!sender || *sender != member) {
        ++counters_.refusedFrames;
        Log::debug(
            [&] { return "Phiên " + tokenLabel(frame.token) + ": bỏ khung chuyển tiếp từ " + from.description(); });
        return;
    }
    // The other side may have been forgotten or have lost its routes while the session lives on.
    // The sender is told for each such frame, but the log gets one line per session. lastActivity
    // is left alone, so these frames don't keep the session from expiring.
    Machine* target = findMachine(other);
    auto route = target ? preferredRoute(*target, now) : std::nullopt;
    if (!route) {
        ++counters_.refusedFrames;
        sendSessionEnd(frame.token, SessionEndReason::peerGone, from);
        if (!session.endReported) {
            session.endReported = true;
            Log::info("Phiên " + tokenLabel(frame.token) + ": báo kết thúc phiên (máy kia không còn đường nối) cho " +
                      from.description());
        }
        return;
    }

    // Refreshed before the loss draw, so a frame dropped on purpose still counts as activity.
    session.lastActivity = now;
    if (session.frames[frame.role] == 0) {
        Log::info("Phiên " + tokenLabel(frame.token) + ": bắt đầu chuyển tiếp từ " + roleName(frame.role) + " " +
                  formatDeviceId(member));
    }
    // The draw lies in [0, 1). With relayLoss 0.1 a draw of 0.05 drops the frame and 0.3 lets it
    // through; 0 skips the draw, and 1 drops everything.
    if (settings_.relayLoss > 0 && std::uniform_real_distribution<double>(0, 1)(lossDraw_) < settings_.relayLoss) {
        ++counters_.droppedFrames;
        return;
    }
    ++session.frames[frame.role];
    session.bytes[frame.role] += message.size();
    ++counters_.relayedFrames;
    counters_.relayedBytes += message.size();
    // message is only a view of the received data, so the sender is given a copy of its own.
    send(*route, Bytes(message.begin(), message.end()));
}

// Sending

void RendezvousService::send(const ServiceRoute& to, Bytes message) {
    // All output passes here, so this one test keeps UDP silent while it is blocked.
    if (to.kind == ServiceRoute::Kind::udp && settings_.udpBlocked) return;
    send_(to, std::move(message));
}

void RendezvousService::sendSessionEnd(const SessionToken& token, uint8_t reason, const ServiceRoute& to) {
    send(to, SessionEndMessage{token, reason}.encode());
}

// Machines and routes

RendezvousService::Machine* RendezvousService::findMachine(uint32_t id) {
    auto it = machines_.find(id);
    return it == machines_.end() ? nullptr : &it->second;
}

// Tells which machine is speaking when the message has no signature. It is only as good as the two
// indexes, which setRoute and the drop functions must keep in step with the machines' own routes.
std::optional<uint32_t> RendezvousService::machineOn(const ServiceRoute& route) const {
    if (route.kind == ServiceRoute::Kind::udp) {
        auto it = byUdp_.find(route.remote);
        if (it != byUdp_.end()) return it->second;
    } else {
        auto it = byConnection_.find(route.connection);
        if (it != byConnection_.end()) return it->second;
    }
    return std::nullopt;
}

// UDP while it answers (a REGISTER arrived over it recently), else the WebSocket.
std::optional<ServiceRoute> RendezvousService::preferredRoute(const Machine& machine, uint64_t now) const {
    // An age of exactly kMachineSilenceUs still counts as alive, matching expire, which drops a
    // route only beyond it. The WebSocket has no age test because connectionClosed removes it.
    if (machine.udp && !settings_.udpBlocked && Clock::age(now, machine.udpSeen) <= kMachineSilenceUs) {
        return machine.udp;
    }
    if (machine.ws) return machine.ws;
    return std::nullopt;
}

bool RendezvousService::isOnline(uint32_t id, uint64_t now) const {
    auto it = machines_.find(id);
    return it != machines_.end() && preferredRoute(it->second, now).has_value();
}

// Keeps each machine's route and its index entry pointing at each other. An endpoint or connection
// leads to one machine, so the previous holder loses its route before the new one is written.
void RendezvousService::setRoute(Machine& machine, const ServiceRoute& route, uint64_t now) {
    if (route.kind == ServiceRoute::Kind::udp) {
        // One UDP endpoint belongs to one machine: a new machine code from the same socket means
        // the program there changed its code, and the old code is no longer reachable there.
        if (auto it = byUdp_.find(route.remote); it != byUdp_.end() && it->second != machine.id) {
            // This may erase the entry that it refers to, so it must not be used afterwards.
            if (Machine* previous = findMachine(it->second)) dropUdpRoute(*previous);
        }
        // When a machine moves from port 4000 to 5000, the entry for 4000 has to go, or messages
        // from there would still be taken as this machine's.
        if (machine.udp && !(machine.udp->remote == route.remote)) byUdp_.erase(machine.udp->remote);
        machine.udp = route;
        machine.udpSeen = now;
        byUdp_[route.remote] = machine.id;
    } else {
        // The same rule for connections: a second machine registering on one takes the route from
        // the first.
        if (auto it = byConnection_.find(route.connection); it != byConnection_.end() && it->second != machine.id) {
            if (Machine* previous = findMachine(it->second)) dropWsRoute(*previous);
        }
        if (machine.ws && machine.ws->connection != route.connection) byConnection_.erase(machine.ws->connection);
        machine.ws = route;
        byConnection_[route.connection] = machine.id;
    }
}

// The index entry is erased only while it still names this machine, so a route that has passed to
// another is left intact. The reset comes last because the lookup needs the stored endpoint.
void RendezvousService::dropUdpRoute(Machine& machine) {
    if (!machine.udp) return;
    if (auto it = byUdp_.find(machine.udp->remote); it != byUdp_.end() && it->second == machine.id) byUdp_.erase(it);
    machine.udp.reset();
}

void RendezvousService::dropWsRoute(Machine& machine) {
    if (!machine.ws) return;
    if (auto it = byConnection_.find(machine.ws->connection); it != byConnection_.end() && it->second == machine.id) {
        byConnection_.erase(it);
    }
    machine.ws.reset();
}

// Only the WebSocket route goes. The machine stays registered and can still be reached over UDP if
// it has a live route there. An unknown connection is ignored, for instance one on which no
// machine registered.
void RendezvousService::connectionClosed(uint64_t connection) {
    auto it = byConnection_.find(connection);
    if (it == byConnection_.end()) return;
    if (Machine* machine = findMachine(it->second)) {
        Log::info("Máy " + formatDeviceId(machine->id) + " mất đường WebSocket #" + std::to_string(connection));
        dropWsRoute(*machine);
    } else {
        byConnection_.erase(it);
    }
}

// The routes are dropped first because their index entries can be found only through the machine.
// Its sessions are not touched and end later by being idle.
void RendezvousService::forgetMachine(uint32_t id) {
    Machine* machine = findMachine(id);
    if (!machine) return;
    dropUdpRoute(*machine);
    dropWsRoute(*machine);
    machines_.erase(id);
}

PeerCandidates RendezvousService::candidatesOf(const Machine& machine, uint64_t now) const {
    PeerCandidates c;
    // The observed endpoint is offered only while fresh and complete; a stale one would send the
    // peer to an address that may no longer lead to the machine. The candidates the machine listed
    // itself are passed on either way.
    if (machine.udp && Clock::age(now, machine.udpSeen) <= kMachineSilenceUs && machine.udp->remote.ip != 0 &&
        machine.udp->remote.port != 0) {
        c.publicEndpoint = machine.udp->remote;
    }
    c.listed = machine.candidates;
    return c;
}

SessionToken RendezvousService::newToken() const {
    SessionToken token{};
    do {
        // RAND_bytes returns 1 only on success, and a predictable token must never be handed out.
        // The exception ends in handle; handleConnect asks for the token before storing or sending
        // anything, so no half-made session remains.
        if (RAND_bytes(token.data(), static_cast<int>(token.size())) != 1) {
            throw std::runtime_error("secure random generator failed");
        }
    } while (sessions_.count(token) != 0);
    return token;
}

// Time

void RendezvousService::tick(uint64_t now) {
    for (auto& [token, session] : sessions_) resendIncoming(session, now);
    expire(now);
    logRelaySummary(now);
    logRefusalSummary(now);
    logMachineSummary(now);
}

void RendezvousService::resendIncoming(Session& session, uint64_t now) {
    if (session.incomingAcked || session.incomingAbandoned) return;
    // Counted from the session's creation, not from the last send, so a host with no route also
    // runs into this limit. Only the resending stops; the session itself stays until it is idle
    // too long.
    if (Clock::age(now, session.createdAt) >= kIncomingGiveUpUs) {
        session.incomingAbandoned = true;
        Log::warn("Phiên " + tokenLabel(session.token) + ": máy " + formatDeviceId(session.host) +
                  " không xác nhận lời mời sau 10 s, thôi gửi lại");
        return;
    }
    if (session.incomingSentAt != 0 && Clock::age(now, session.incomingSentAt) < kIncomingResendUs) return;
    Machine* host = findMachine(session.host);
    auto route = host ? preferredRoute(*host, now) : std::nullopt;
    // incomingSentAt stays as it was, so the invitation goes out on the first tick after a route
    // returns if the resend interval has passed.
    if (!route) return;
    send(*route, session.incoming);
    session.incomingSentAt = now;
}

// Removes silent machines, then UDP routes that went quiet on machines still alive, then idle
// sessions with their index entries. erase returns the next iterator, so each loop advances only
// when it keeps an entry.
void RendezvousService::expire(uint64_t now) {
    for (auto it = machines_.begin(); it != machines_.end();) {
        Machine& machine = it->second;
        if (Clock::age(now, machine.lastSeen) > kMachineSilenceUs) {
            if (machineLines_.note(now)) {
                Log::info("Quên máy " + formatDeviceId(machine.id) + ": im lặng quá 40 s");
            } else {
                ++unloggedForgotten_;
            }
            dropUdpRoute(machine);
            dropWsRoute(machine);
            it = machines_.erase(it);
            continue;
        }
        // lastSeen is refreshed over either transport, udpSeen over UDP alone. With the 40 s
        // limit, a machine last heard 41 s ago over UDP and 5 s ago over the WebSocket loses its
        // UDP route and stays registered.
        if (machine.udp && Clock::age(now, machine.udpSeen) > kMachineSilenceUs) dropUdpRoute(machine);
        ++it;
    }

    for (auto it = sessions_.begin(); it != sessions_.end();) {
        const Session& s = it->second;
        if (Clock::age(now, s.lastActivity) <= kSessionIdleUs) {
            ++it;
            continue;
        }
        Log::info("Phiên " + tokenLabel(s.token) + ": hết hạn sau 60 s không hoạt động, đã chuyển tiếp frames=" +
                  std::to_string(s.frames[0] + s.frames[1]) + " bytes=" + std::to_string(s.bytes[0] + s.bytes[1]));
        // Both index entries are removed while s is still valid. A byRequest_ entry left behind
        // would make a repeated CONNECT fail at sessions_.at. Other sessions may share the host
        // and nonce, so only this token leaves the list, and the list goes once empty.
        byRequest_.erase(RequestKey{s.viewer, s.nonce});
        if (auto byHost = byIncoming_.find(RequestKey{s.host, s.nonce}); byHost != byIncoming_.end()) {
            std::erase(byHost->second, s.token);
            if (byHost->second.empty()) byIncoming_.erase(byHost);
        }
        it = sessions_.erase(it);
    }
    limiter_.prune(now);
    budget_.prune(now);
}

void RendezvousService::logRelaySummary(uint64_t now) {
    // Writes nothing while no frame has been relayed or refused since the last line. A summaryAt_
    // of 0 means none was written yet, so the first change is reported at once and later ones wait
    // for the interval. The figures are running totals, not differences.
    if (counters_.relayedFrames == summaryFrames_ && counters_.refusedFrames == summaryRefused_) return;
    if (summaryAt_ != 0 && Clock::age(now, summaryAt_) < kRelaySummaryUs) return;
    summaryFrames_ = counters_.relayedFrames;
    summaryRefused_ = counters_.refusedFrames;
    summaryAt_ = now;
    Log::info("Chuyển tiếp: frames=" + std::to_string(counters_.relayedFrames) +
              " bytes=" + std::to_string(counters_.relayedBytes) +
              " refused=" + std::to_string(counters_.refusedFrames) +
              " unknown_token=" + std::to_string(counters_.unknownTokens) +
              " dropped=" + std::to_string(counters_.droppedFrames) + " sessions=" + std::to_string(sessions_.size()));
}

void RendezvousService::logRefusalSummary(uint64_t now) {
    const uint64_t total = counters_.refusedTotal();
    if (total == refusalsLogged_) return;
    if (refusalSummaryAt_ != 0 && Clock::age(now, refusalSummaryAt_) < kRefusalSummaryUs) return;
    refusalsLogged_ = total;
    refusalSummaryAt_ = now;
    const Counters& c = counters_;
    Log::warn("Tin bị từ chối (cộng dồn): REGISTER mã máy hỏng=" + std::to_string(c.malformedRegisters) +
              " REGISTER sai chữ ký=" + std::to_string(c.forgedRegisters) +
              " REGISTER đồng hồ lệch=" + std::to_string(c.skewedRegisters) +
              " REGISTER mã máy của khoá khác=" + std::to_string(c.takenCodes) +
              " CONNECT từ máy chưa đăng ký=" + std::to_string(c.strangerConnects) +
              " CONNECT sai chữ ký=" + std::to_string(c.forgedConnects) +
              " REGISTER từ đường của khoá khác=" + std::to_string(c.heldEndpoints) +
              " REGISTER bỏ không kiểm=" + std::to_string(c.uncheckedRegisters) +
              " CONNECT bỏ không kiểm=" + std::to_string(c.uncheckedConnects) +
              " BATCH qua UDP=" + std::to_string(c.udpBatches) +
              " bản ghi ký quá mức trong BATCH=" + std::to_string(c.excessSignedRecords));
}

void RendezvousService::logMachineSummary(uint64_t now) {
    // Both are read on every tick, since each gives its suppressed count separately. The first
    // only decides whether to write the line; the split into new and forgotten comes from our own
    // counters, which restart at zero after it.
    const uint64_t machines = machineLines_.takeSuppressed(now);
    const uint64_t limited = limitLines_.takeSuppressed(now);
    if (machines != 0) {
        Log::info("Máy (không ghi từng dòng): đăng ký mới hoặc thêm đường=" + std::to_string(unloggedNew_) +
                  " quên vì im lặng=" + std::to_string(unloggedForgotten_) +
                  " máy đang đăng ký=" + std::to_string(machines_.size()));
        unloggedNew_ = unloggedForgotten_ = 0;
    }
    if (limited != 0) {
        Log::warn("Từ chối thêm " + std::to_string(limited) + " CONNECT vì quá nhiều lần thử (không ghi từng dòng)");
    }
}

// Signature budget

bool RendezvousService::holds(const Machine& machine, const ServiceRoute& route) const {
    const auto& held = route.kind == ServiceRoute::Kind::udp ? machine.udp : machine.ws;
    return held && held->sameAs(route);
}

// Must be asked before each signature check, because it may refuse the work. A known key on its
// own recorded route draws on that machine's allowance; anything else draws on its source's. A
// machine whose port changed therefore counts as a stranger until a REGISTER from the new port is
// accepted.
bool RendezvousService::mayCheck(const Machine* machine, ByteView publicKey, const ServiceRoute& from,
                                 uint64_t now) {
    const bool vouched = machine && holds(*machine, from) && std::ranges::equal(publicKey, machine->publicKey);
    if (vouched) return budget_.allowMachine(machine->id, now);
    // UDP senders are grouped by IP address, so changing ports does not make a new source;
    // WebSocket senders are told apart by connection.
    const uint64_t source = from.kind == ServiceRoute::Kind::udp
                                ? SignatureBudget::sourceOfUdp(from.remote.ip)
                                : SignatureBudget::sourceOfConnection(from.connection);
    return budget_.allowStranger(source, now);
}

}  // namespace pelix
