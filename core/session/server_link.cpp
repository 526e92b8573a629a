/*
 * Keeps this machine registered with the service, preferring UDP and falling back to a WebSocket.
 * A tick every 250 ms on the queue q_ sends registrations when due and opens or closes the
 * WebSocket. Packets from either transport go through handle, where a REGISTERED reply records the
 * confirmation that refreshStatus turns into the current route and status. sendMany follows that
 * route; WebSocket packets collect in wsOut_ and leave through a flush on a separate send queue.
 * The object must be owned by a std::shared_ptr before start, registerNow or a WebSocket send,
 * because their queued steps hold weak references to it.
 */
#include "core/session/server_link.h"

#include "core/support/clock.h"
#include "core/support/log.h"
#include "core/wire/service_messages.h"

#include <chrono>

namespace pelix {
namespace {

// Microseconds, like the Clock times these intervals are compared with.
constexpr uint64_t kSecond = 1'000'000;
// Outlasts two confirmed intervals: after a reply at 0 s, registrations follow at about 15 s and
// 30 s, so one lost exchange does not end the confirmation.
constexpr uint64_t kUdpConfirmedFor = 40 * kSecond;
constexpr uint64_t kUdpIntervalEarly = 1 * kSecond;
constexpr uint64_t kUdpEarlyPhase = 10 * kSecond;
constexpr uint64_t kUdpIntervalUnconfirmed = 10 * kSecond;
constexpr uint64_t kUdpIntervalConfirmed = 15 * kSecond;
constexpr uint64_t kWsWaitForUdp = 1'500'000;
constexpr uint64_t kWsRegisterInterval = 15 * kSecond;
constexpr uint64_t kWsPingInterval = 20 * kSecond;
constexpr uint64_t kWsCloseAfterUdp = 30 * kSecond;
constexpr uint64_t kWsMaxBackoff = 30 * kSecond;
constexpr uint64_t kConnectingFor = 8 * kSecond;

// Wall time, unlike the Clock times used for intervals, because it goes into the registration. A
// clock set before 1970 gives 0; casting the negative count would wrap to a huge timestamp that
// makeRegister could never step back from.
uint64_t wallClockMs() {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

}  // namespace

std::string ServerLink::Status::text() const {
    switch (state) {
        case State::online:
            return viaUDP ? "online(viaUDP: true)" : "online(viaUDP: false)";
        case State::connecting:
            return "connecting";
        case State::offline:
            return "offline";
    }
    return "offline";
}

ServerLink::ServerLink(SerialQueue& queue, UDPSocket& socket, const Identity& identity, Settings settings)
    : q_(queue),
      socket_(socket),
      identity_(identity),
      settings_(std::move(settings)),
      clock_([] { return Clock::nowUs(); }),
      wsSendQueue_(std::make_unique<SerialQueue>("plxr.ws.send")) {
    // A transport stays allowed only with an address to use, so code that has checked allowUDP may
    // dereference udpServer without checking it again.
    settings_.allowUDP = settings_.allowUDP && settings_.udpServer.has_value();
    settings_.allowWS = settings_.allowWS && settings_.wsURL.has_value();
}

ServerLink::~ServerLink() {
    if (auto link = wsLinkRef_.get()) link->cancel();
    // The last owner may let go on another thread (a sender, or a flush step on the send queue
    // itself): the timer still ends on the queue it runs on, and the send queue is never joined
    // from its own thread.
    if (timer_ && !q_.isCurrent()) q_.post([timer = std::shared_ptr<RepeatingTimer>(std::move(timer_))] {});
    SerialQueue::retire(std::move(wsSendQueue_));
}

// Final: stopped_ makes any start or registerNow step still waiting on the queue return without
// effect. The link is taken out of wsLinkRef_ before it is cancelled, so its late callbacks no
// longer match the current link and are ignored.
void ServerLink::stop() {
    stopped_ = true;
    timer_.reset();
    if (auto link = wsLinkRef_.withLock([](std::shared_ptr<WebSocketLink>& ref) { return std::exchange(ref, nullptr); })) {
        link->cancel();
    }
    wsOpen_ = wsConnecting_ = false;
}

// Only the first call takes effect. The timer callback holds a weak reference, so the timer that
// this object owns does not keep it alive.
void ServerLink::start() {
    std::weak_ptr<ServerLink> weak = weak_from_this();
    q_.post([weak] {
        auto self = weak.lock();
        if (!self || self->started_ || self->stopped_) return;
        self->started_ = true;
        // Set before the first tick, which measures the early phase, the head start of UDP and the
        // connecting period from it.
        self->startedAt_ = self->clock_();
        self->timer_ = std::make_unique<RepeatingTimer>(self->q_, std::chrono::milliseconds(250), [weak] {
            if (auto link = weak.lock()) link->tick(link->clock_());
        });
        self->tick(self->startedAt_);
        self->timer_->start();
    });
}

// Brings the next registration forward by clearing the last send times and ticking at once. A zero
// lastUdpReg_ makes the UDP registration due whatever the interval.
void ServerLink::registerNow() {
    std::weak_ptr<ServerLink> weak = weak_from_this();
    q_.post([weak] {
        auto self = weak.lock();
        if (!self || self->stopped_) return;
        self->lastUdpReg_ = 0;
        if (self->wsOpen_) self->lastWsReg_ = 0;
        self->tick(self->clock_());
    });
}

// Zero means no UDP reply has arrived yet. A confirmation expires by age alone, so a silent UDP
// path loses its route without any error being reported.
bool ServerLink::udpConfirmed(uint64_t now) const {
    return udpConfirmedAt_ != 0 && Clock::age(now, udpConfirmedAt_) < kUdpConfirmedFor;
}

// Builds a signed registration whose timestamp is strictly greater than the previous one, across
// both transports. If the last was 5000 and the wall clock now reads 4000 or 5000, this one
// carries 5001. Signing comes last, after the candidate list has been cut to its limit.
Bytes ServerLink::makeRegister() {
    RegisterMessage m;
    m.deviceId = settings_.deviceId ? settings_.deviceId() : 0;
    uint64_t ts = wallClockMs();
    m.timestamp = lastTs_ >= ts ? lastTs_ + 1 : ts;
    lastTs_ = m.timestamp;
    if (settings_.localCandidates) m.candidates = settings_.localCandidates();
    if (m.candidates.size() > RegisterMessage::kMaxCandidates) m.candidates.resize(RegisterMessage::kMaxCandidates);
    m.sign(identity_);
    return m.encode();
}

// Takes one reading of the UDP confirmation and uses it for both transports; the status is
// refreshed last, so it reflects any WebSocket change made here.
void ServerLink::tick(uint64_t now) {
    const bool confirmed = udpConfirmed(now);
    if (settings_.allowUDP) {
        // Unconfirmed registrations go out every second for the first 10 s, then every 10 s; once
        // confirmed, every 15 s.
        uint64_t interval = confirmed ? kUdpIntervalConfirmed
                            : Clock::age(now, startedAt_) < kUdpEarlyPhase ? kUdpIntervalEarly
                                                                            : kUdpIntervalUnconfirmed;
        if (lastUdpReg_ == 0 || Clock::age(now, lastUdpReg_) >= interval) {
            lastUdpReg_ = now;
            socket_.send(makeRegister(), *settings_.udpServer);
        }
    }

    // UDP gets 1.5 s to be confirmed before a WebSocket is opened; with UDP disallowed, the first
    // tick opens one. wsNextAttempt_ holds back retries after a failure.
    if (settings_.allowWS && !confirmed && (!settings_.allowUDP || Clock::age(now, startedAt_) > kWsWaitForUdp) &&
        !wsOpen_ && !wsConnecting_ && now >= wsNextAttempt_) {
        openWS(now);
    }

    if (wsOpen_) {
        if (Clock::age(now, lastWsReg_) >= kWsRegisterInterval) {
            lastWsReg_ = now;
            sendWS({makeRegister()});
        }
        if (Clock::age(now, lastWsPing_) >= kWsPingInterval) {
            lastWsPing_ = now;
            if (auto link = currentLink()) link->ping();
        }
        // The WebSocket stays for more than 30 s after opening even when UDP is confirmed. If UDP
        // later lapses, the condition above opens a new one.
        if (confirmed && Clock::age(now, wsOpenedAt_) > kWsCloseAfterUdp) {
            Log::info("Máy chủ: UDP đã ổn định, đóng WebSocket");
            closeWS();
        }
    }
    if (uint64_t more = rejectedLines_.takeSuppressed(now)) {
        Log::warn("Máy chủ từ chối đăng ký thêm " + std::to_string(more) + " lần (không ghi từng dòng)");
    }
    refreshStatus(now);
}

// Derives the route from the confirmations: UDP wins over the WebSocket, which counts only once it
// is open and registered. Without a route the status is connecting for the first 8 s after start,
// then offline.
void ServerLink::refreshStatus(uint64_t now) {
    Route route = udpConfirmed(now)               ? Route::udp
                  : (wsOpen_ && wsRegisteredAt_ != 0) ? Route::ws
                                                      : Route::none;
    // Updated even when the status is unchanged, since sendMany reads the route and not the
    // status.
    route_.set(route);
    Status next = route != Route::none                          ? Status::online(route == Route::udp)
                  : Clock::age(now, startedAt_) < kConnectingFor ? Status::connecting()
                                                                 : Status::offline();
    if (next == status_) return;
    status_ = next;
    Log::info("Máy chủ: " + next.text());
    if (onStatus) onStatus(next);
}

// Entry point for packets of both transports; viaUDP stays with every record of a batch, so
// confirmations are credited to the transport that carried them. Types not handled here go to
// onMessage.
void ServerLink::handle(ByteView data, bool viaUDP) {
    if (data.empty()) return;
    switch (data[0]) {
        case ServiceType::REGISTERED:
            handleRegistered(data, viaUDP);
            return;
        case ServiceType::REJECTED:
            handleRejected(data, viaUDP);
            return;
        case ServiceType::NO_ACTION:
            return;
        case ServiceType::BATCH:
            for (ByteView record : Batch::decode(data)) {
                if (!record.empty() && record[0] == ServiceType::BATCH) continue;  // batches do not nest
                handle(record, viaUDP);
            }
            return;
        default:
            if (onMessage) onMessage(data);
    }
}

// The comparison is with the code in use now, so a changed code counts as unconfirmed until the
// service accepts it on that transport. Code 0 never counts.
bool ServerLink::codeConfirmed(bool viaUDP) const {
    const uint32_t code = settings_.deviceId ? settings_.deviceId() : 0;
    return code != 0 && (viaUDP ? udpConfirmedCode_ : wsConfirmedCode_) == code;
}

void ServerLink::handleRejected(ByteView data, bool viaUDP) {
    const uint8_t code = RejectedMessage::decode(data).code;
    const uint64_t now = clock_();
    // Only the log line is limited here; tick later reports how many were suppressed.
    if (rejectedLines_.note(now)) Log::warn("Máy chủ từ chối đăng ký, mã " + std::to_string(code));
    // The service has accepted this very code over this transport: a claim that another machine
    // holds it did not come from the service.
    if (code == RejectCode::machineCodeTaken && codeConfirmed(viaUDP)) return;
    // The first rejection with a given code is reported at once. Repeats inside the interval leave
    // the stored time alone, so a steady stream still gets through once per interval instead of
    // being silenced for good.
    auto [last, first] = regErrorAt_.try_emplace(code, now);
    if (!first && Clock::age(now, last->second) < kRegErrorIntervalUs) return;
    last->second = now;
    if (onRegError) onRegError(code);
}

void ServerLink::handleRegistered(ByteView data, bool viaUDP) {
    RegisteredMessage m;
    try {
        m = RegisteredMessage::decode(data);
    } catch (const ProtoError&) {
        return;
    }
    // A reply for another code, such as a late one for a code since replaced, must not confirm the
    // current one.
    if (!settings_.deviceId || m.deviceId != settings_.deviceId()) return;
    serverMulti_.set(m.acceptsBatch());
    (viaUDP ? udpConfirmedCode_ : wsConfirmedCode_) = m.deviceId;

    const uint64_t now = clock_();
    if (viaUDP) {
        if (udpConfirmedAt_ == 0) {
            Log::info("Máy chủ trả lời qua UDP, địa chỉ công khai của máy này: " + m.publicEndpoint.ipString() + ":" +
                      std::to_string(m.publicEndpoint.port));
        }
        // Each UDP reply renews the confirmation, whereas a WebSocket registration is noted once
        // and stands until that connection ends.
        udpConfirmedAt_ = now;
        if (m.publicEndpoint.ip != 0 && m.publicEndpoint.port != 0) {
            publicEndpoint_ = m.publicEndpoint;
        } else {
            publicEndpoint_.reset();
        }
    } else if (wsRegisteredAt_ == 0) {
        Log::info("Đã đăng ký với máy chủ qua WebSocket");
        wsRegisteredAt_ = now;
    }
    // Puts a new route into use at once instead of at the next tick.
    refreshStatus(now);
}

// Sends on the confirmed route. With none, the packets go out on both transports where available,
// so a receiver may see them twice.
void ServerLink::sendMany(const std::vector<Bytes>& packets) {
    if (packets.empty()) return;
    switch (route_.get()) {
        case Route::udp:
            if (settings_.udpServer) {
                for (const auto& p : packets) socket_.send(p, *settings_.udpServer);
            }
            return;
        case Route::ws:
            sendWS(packets);
            return;
        case Route::none:
            if (settings_.allowUDP) {
                for (const auto& p : packets) socket_.send(p, *settings_.udpServer);
            }
            sendWS(packets);
            return;
    }
}

// Queues packets for the WebSocket, or drops them when there is no link. Only the caller that
// turns the flag from false to true posts a flush; packets added before it runs share it and can
// be batched.
void ServerLink::sendWS(const std::vector<Bytes>& packets) {
    if (!wsLinkRef_.get()) return;
    wsOut_.withLock([&](std::vector<Bytes>& out) { out.insert(out.end(), packets.begin(), packets.end()); });
    bool alreadyScheduled = wsFlushScheduled_.withLock([](bool& scheduled) { return std::exchange(scheduled, true); });
    if (alreadyScheduled) return;
    std::weak_ptr<ServerLink> weak = weak_from_this();
    wsSendQueue_->post([weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->flushHoldForTest_) self->flushHoldForTest_();
        self->flushWS();
    });
}

void ServerLink::flushWS() {
    // Cleared before the packets are taken. In the reverse order, a packet added between the two
    // steps would see a flush still scheduled, post none, and wait for some later send. This way
    // the worst case is an extra flush that finds nothing.
    wsFlushScheduled_.set(false);
    std::vector<Bytes> taken = wsOut_.withLock([](std::vector<Bytes>& out) { return std::exchange(out, {}); });
    if (taken.empty()) return;
    auto link = currentLink();
    if (!link) return;
    // Batches are used only after the service has said in a REGISTERED reply that it accepts them;
    // a single packet gains nothing from one.
    if (!serverMulti_.get() || taken.size() == 1) {
        for (auto& m : taken) link->send(std::move(m));
        return;
    }
    for (auto& m : Batch::pack(std::move(taken))) link->send(std::move(m));
}

// Adds batch=1 to the query, ahead of any fragment: "host?x=1#f" after the scheme becomes
// "host/?x=1&batch=1#f", and a bare trailing "?" becomes "?batch=1". Text without a scheme is
// returned unchanged.
std::string ServerLink::withBatchQuery(const std::string& url) {
    auto scheme = url.find("://");
    if (scheme == std::string::npos || scheme == 0) return url;
    auto fragment = url.find('#');
    std::string base = url.substr(0, fragment);
    std::string tail = fragment == std::string::npos ? "" : url.substr(fragment);
    // An authority without a path gets one, so that the query attaches to the path.
    if (base.find('/', scheme + 3) == std::string::npos) {
        auto query = base.find('?', scheme + 3);
        base.insert(query == std::string::npos ? base.size() : query, "/");
    }
    auto query = base.find('?');
    if (query == std::string::npos) {
        base += "?batch=1";
    } else if (query + 1 == base.size() || base.back() == '&') {
        base += "batch=1";
    } else {
        base += "&batch=1";
    }
    return base + tail;
}

// The form of the URL for the log: query and fragment are cut off and control characters escaped.
std::string ServerLink::redactedURL(const std::string& url) {
    auto scheme = url.find("://");
    std::string out = url.substr(0, url.find_first_of("?#"));
    if (scheme == std::string::npos) return escapeControl(out);
    auto authorityEnd = out.find('/', scheme + 3);
    // Searches backwards from the end of the authority, so an "@" in the path is left alone, and
    // the last one in the authority marks where the host begins: "user@host/a@b" becomes
    // "host/a@b".
    auto at = out.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
    if (at != std::string::npos && at > scheme) out.erase(scheme + 3, at - (scheme + 3) + 1);
    return escapeControl(out);
}

void ServerLink::openWS(uint64_t) {
    if (!settings_.wsURL) return;
    std::string url = withBatchQuery(*settings_.wsURL);
    wsConnecting_ = true;
    auto link = webSocketFactory_ ? webSocketFactory_(url)
                                  : std::make_shared<WebSocketLink>(url, q_, settings_.webSocket);
    std::weak_ptr<ServerLink> weakSelf = weak_from_this();
    std::weak_ptr<WebSocketLink> weakLink = link;
    // Gives the callbacks both objects only while this link is still the current one, so events
    // from a replaced or closed link cannot change the state of its successor. The weak references
    // also avoid an ownership cycle through the callbacks.
    auto current = [weakSelf, weakLink]() -> std::pair<std::shared_ptr<ServerLink>, std::shared_ptr<WebSocketLink>> {
        auto self = weakSelf.lock();
        auto l = weakLink.lock();
        if (!self || !l || self->currentLink() != l) return {nullptr, nullptr};
        return {self, l};
    };
    link->onOpen = [current] {
        if (auto [self, l] = current(); self) self->wsOpened(l);
    };
    link->onMessage = [current](Bytes bytes) {
        if (auto [self, l] = current(); self) self->handle(bytes, false);
    };
    link->onClose = [current](const std::string& reason) {
        if (auto [self, l] = current(); self) self->wsFailed(l, reason);
    };
    // The link must be installed before it starts, because its callbacks are ignored until it is
    // the current one.
    if (auto old = wsLinkRef_.withLock([&](std::shared_ptr<WebSocketLink>& ref) { return std::exchange(ref, link); })) {
        old->cancel();
    }
    link->start();
    Log::info("Máy chủ: mở WebSocket " + redactedURL(url));
}

void ServerLink::wsOpened(const std::shared_ptr<WebSocketLink>& link) {
    const uint64_t now = clock_();
    wsOpen_ = true;
    wsConnecting_ = false;
    wsBackoff_ = kSecond;
    // The registration sent below counts as this connection's first, so tick sends the next after
    // 15 s and the first ping after 20 s.
    wsOpenedAt_ = lastWsReg_ = lastWsPing_ = now;
    link->send(makeRegister());
    Log::info("Máy chủ: WebSocket đã mở");
}

// Retries back off by doubling: after a connection that had opened, the waits are 1, 2, 4, 8, 16
// and then 30 s. Clearing wsRegisteredAt_ makes the next connection register again before it can
// serve as the route.
void ServerLink::wsFailed(const std::shared_ptr<WebSocketLink>& link, const std::string& reason) {
    if (currentLink() != link) return;
    wsLinkRef_.set(nullptr);
    bool wasOpen = wsOpen_;
    wsOpen_ = wsConnecting_ = false;
    wsRegisteredAt_ = 0;
    const uint64_t now = clock_();
    wsNextAttempt_ = now + wsBackoff_;
    wsBackoff_ = std::min(wsBackoff_ * 2, kWsMaxBackoff);
    Log::warn(std::string(wasOpen ? "Máy chủ: WebSocket rớt (" : "Máy chủ: không mở được WebSocket (") +
              escapeControl(reason) + ")");
    refreshStatus(now);
}

// A deliberate close: the reference is cleared before the cancel, so no close event reaches
// wsFailed and the retry delay does not grow.
void ServerLink::closeWS() {
    if (auto link = wsLinkRef_.withLock([](std::shared_ptr<WebSocketLink>& ref) { return std::exchange(ref, nullptr); })) {
        link->cancel();
    }
    wsOpen_ = wsConnecting_ = false;
    wsRegisteredAt_ = 0;
}

}  // namespace pelix
