#include "transfer/hub_core.h"

#include "core/support/clock.h"
#include "core/wire/device_id.h"
#include "core/support/log.h"
#include "platform/unicode_text.h"

#include <algorithm>
#include <thread>

namespace pelix {

namespace {

// A peer's CANCEL for an id this end never heard of: an OFFER that comes later with that id (the
// messages are not ordered) is dropped. Never sent.
constexpr uint8_t kPeerCancelled = 0;

// Whether `limit` µs have passed since `since`; a stored time in the future never has.
bool past(uint64_t now, uint64_t since, uint64_t limit) { return since < now && now - since > limit; }

std::string decodeText(ByteReader& r, size_t maxChars) {
    Bytes rest = r.rest();
    return FileNames::cleanText(std::string(rest.begin(), rest.end()), maxChars);
}

FileTransferInfo::Phase makePhase(FileTransferInfo::Phase::Kind kind, std::string text = {}) {
    return FileTransferInfo::Phase{kind, std::move(text)};
}

double speed(std::vector<SpeedSample>& samples, uint64_t now, uint64_t bytes) {
    if (samples.empty() || (samples.back().t < now && now - samples.back().t > 199'999)) samples.push_back({now, bytes});
    while (samples.size() >= 3 && samples.front().t < now && now - samples.front().t > 3 * kHubSecond) {
        samples.erase(samples.begin());
    }
    const SpeedSample& oldest = samples.front();
    if (oldest.t < now && now - oldest.t > 100'000 && bytes >= oldest.b) {
        return static_cast<double>(bytes - oldest.b) / (static_cast<double>(now - oldest.t) / 1e6);
    }
    return 0;
}

}  // namespace

const char* FileTransferInfo::Phase::name() const {
    switch (kind) {
    case failed: return "failed";
    case cancelled: return "cancelled";
    case preparing: return "preparing";
    case queued: return "queued";
    case waiting: return "waiting";
    case transferring: return "transferring";
    case verifying: return "verifying";
    case done: return "done";
    }
    return "?";
}

HubCore::HubCore(std::shared_ptr<FileLink> link, FileTransferHub::Config config, MainQueue& main, SerialQueue& q)
    : link_(std::move(link)), config_(std::move(config)), main_(main), q_(&q) {
    clock_ = config_.clock ? config_.clock : [] { return Clock::nowUs(); };
    peerSupport_ = [] { return false; };
}

void HubCore::post(std::function<void(HubCore&)> step) {
    std::lock_guard guard(queueLock_);
    if (!q_) return;
    q_->post([self = shared_from_this(), step = std::move(step)] { step(*self); });
}

void HubCore::detachQueue() {
    std::lock_guard guard(queueLock_);
    q_ = nullptr;
}

void HubCore::enqueueDatagram(uint8_t type, Bytes body, uint64_t receivedAt) {
    bool first;
    {
        std::lock_guard guard(inboxLock_);
        first = inbox_.empty();
        inbox_.push_back(Arrived{type, std::move(body), receivedAt});
    }
    if (first) post([](HubCore& core) { core.drainInbox(); });
}

void HubCore::drainInbox() {
    {
        std::lock_guard guard(inboxLock_);
        draining_.swap(inbox_);
    }
    if (!ended_) {
        // Acknowledgements made on the way leave a few at a time, each stamped when it leaves.
        holdAcks_ = true;
        for (const Arrived& d : draining_) {
            onChannel(d.type, d.body, d.receivedAt ? d.receivedAt : now());
            if (heldAcks_.size() >= kHeldAcks) sendHeldAcks();
        }
        holdAcks_ = false;
        sendHeldAcks();
    }
    // Emptied but not freed: the next swap hands its capacity back to the inbox.
    draining_.clear();
}

void HubCore::ensureTimer() {
    if (ended_ || config_.manualTicks) return;
    if (timer_ && timer_->running()) return;
    std::lock_guard guard(queueLock_);
    if (!q_) return;
    std::weak_ptr<HubCore> weak = weak_from_this();
    // Steady: a pump that takes part of the 2 ms does not stretch the period.
    timer_ = std::make_unique<RepeatingTimer>(
        *q_, std::chrono::milliseconds(2),
        [weak] {
            if (auto self = weak.lock()) self->tick(self->now());
        },
        RepeatingTimer::Pacing::steady);
    timer_->start();
}

void HubCore::stopTimer() {
    if (timer_) timer_->cancel();
    timer_.reset();
}

OutgoingTransfer* HubCore::findOutgoing(uint32_t id) {
    for (auto& t : outgoing_) {
        if (t->id == id) return t.get();
    }
    return nullptr;
}

IncomingTransfer* HubCore::findIncoming(uint32_t id) {
    auto it = incoming_.find(id);
    return it == incoming_.end() ? nullptr : it->second.get();
}

// MARK: Messages

void HubCore::onMessage(uint8_t type, const Bytes& body) {
    if (ended_) return;
    if (type == FileMessage::offer) {
        onOffer(body);
        return;
    }
    if (body.empty() || body[0] != FileMessage::version) return;
    ByteReader r(ByteView(body).subspan(1));
    try {
        switch (type) {
        case FileMessage::accept: onAccept(r); break;
        case FileMessage::done: onDone(r); break;
        case FileMessage::result: onResult(r); break;
        case FileMessage::cancel: onCancel(r); break;
        case FileMessage::clipboard: onClipboard(r); break;
        case FileMessage::pull: onPull(r); break;
        default: break;
        }
    } catch (const ProtoError&) {
        // A short message is dropped without a reply.
    }
}

// MARK: Tick

void HubCore::tick(uint64_t now) {
    if (ended_ || !link_->alive()) return;
    std::shared_ptr<OutgoingTransfer> chosen;
    for (auto& t : outgoing_) {
        if (t->phase == OutgoingTransfer::Phase::offered || t->phase == OutgoingTransfer::Phase::sending ||
            t->phase == OutgoingTransfer::Phase::finishing) {
            chosen = t;
            break;
        }
    }
    if (!chosen) {
        for (auto& t : outgoing_) {
            if (t->phase == OutgoingTransfer::Phase::queued) {
                chosen = t;
                break;
            }
        }
    }
    if (chosen) {
        OutgoingTransfer& t = *chosen;
        switch (t.phase) {
        case OutgoingTransfer::Phase::queued:
            t.phase = OutgoingTransfer::Phase::offered;
            t.phaseSince = now;
            t.info.phase = makePhase(Phase::waiting);
            sendOffer(t, now);
            publish(t, true);
            break;
        case OutgoingTransfer::Phase::offered:
            if (past(now, t.phaseSince, 120 * kHubSecond)) {
                sendCancel(t.id, true, "Hết thời gian chờ", true);
                endOutgoing(t, makePhase(Phase::failed, "Máy kia không trả lời."));
            } else if (past(now, t.lastControl, 4 * kHubSecond)) {
                sendOffer(t, now);
            }
            break;
        case OutgoingTransfer::Phase::sending:
            pump(t, now);
            if (t.phase == OutgoingTransfer::Phase::sending && past(now, t.lastProgress, 60 * kHubSecond)) {
                sendCancel(t.id, true, "Mạng không thông quá 60 giây.", true);
                endOutgoing(t, makePhase(Phase::failed, "Mạng không thông quá 60 giây."));
            }
            break;
        case OutgoingTransfer::Phase::finishing:
            if (past(now, t.phaseSince, 90 * kHubSecond)) {
                endOutgoing(t, makePhase(Phase::failed, "Máy kia không xác nhận đã nhận xong."));
            } else if (past(now, t.lastControl, 3 * kHubSecond)) {
                t.lastControl = now;
                link_->sendReliable(FileMessage::done, t.doneData);
            }
            break;
        default: break;
        }
        if (t.phase != OutgoingTransfer::Phase::ended) publish(t, false);
    }

    std::vector<std::shared_ptr<IncomingTransfer>> records;
    for (auto& [id, t] : incoming_) records.push_back(t);
    for (auto& record : records) {
        IncomingTransfer& t = *record;
        switch (t.phase) {
        case IncomingTransfer::Phase::awaitingOffer:
            if (past(now, t.phaseSince, 60 * kHubSecond)) {
                remember(t.id, FileMessage::cancel, sendCancel(t.id, false, "Máy điều khiển đã thôi chờ", true));
                endIncoming(t, makePhase(Phase::failed, "Máy kia không trả lời."));
            } else if (t.isPull && past(now, t.lastControl, 4 * kHubSecond)) {
                sendPull(t, now);
            }
            break;
        case IncomingTransfer::Phase::receiving:
            if (t.unacked > 0 && now > t.firstUnackedAt && now - t.firstUnackedAt >= 4000) sendAck(t, now);
            if (past(now, t.lastData, 60 * kHubSecond)) {
                sendCancel(t.id, false, "Máy nhận không thấy dữ liệu trong 60 giây", true);
                endIncoming(t, makePhase(Phase::failed, "Máy kia ngừng gửi giữa chừng — đã xoá phần nhận dở."));
            }
            break;
        case IncomingTransfer::Phase::awaitingDone:
            if (t.unacked > 0 && now > t.firstUnackedAt && now - t.firstUnackedAt >= 4000) sendAck(t, now);
            if (!t.placing && past(now, t.phaseSince, 90 * kHubSecond)) {
                endIncoming(t, makePhase(Phase::failed, "Máy kia không gửi mã kiểm tra — đã xoá."));
            }
            break;
        case IncomingTransfer::Phase::ended: continue;
        }
        if (t.phase != IncomingTransfer::Phase::ended) publish(t, false);
    }

    if (past(now, lastPrune_, 5 * kHubSecond)) {
        lastPrune_ = now;
        prune(now);
    }
    if (outgoing_.empty() && incoming_.empty()) stopTimer();
}

void HubCore::prune(uint64_t now) {
    pruneServedPulls(now);
    for (auto it = answered_.begin(); it != answered_.end();) {
        bool keep = it->second.at >= now || now - it->second.at < 300 * kHubSecond;
        it = keep ? std::next(it) : answered_.erase(it);
    }
}

void HubCore::remember(uint32_t id, uint8_t type, Bytes body) {
    const uint64_t t = now();
    answered_[id] = Answer{type, std::move(body), t};
    if (answered_.size() > 64) prune(t);
    while (answered_.size() > 64) {
        auto oldest = std::min_element(answered_.begin(), answered_.end(),
                                       [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
        answered_.erase(oldest);
    }
}

// MARK: Publishing

void HubCore::publish(OutgoingTransfer& t, bool force) {
    const uint64_t n = now();
    if (t.phase == OutgoingTransfer::Phase::sending) {
        t.info.doneBytes = std::min(t.info.totalBytes, t.ackedBytes);
        t.info.bytesPerSecond = speed(t.samples, n, t.info.doneBytes);
    }
    if (!force && t.publishedPhase == t.info.phase && (t.lastPublish >= n || n - t.lastPublish < 250'000)) return;
    t.lastPublish = n;
    t.publishedPhase = t.info.phase;
    postInfo(t.info);
}

void HubCore::publish(IncomingTransfer& t, bool force) {
    const uint64_t n = now();
    if (t.phase == IncomingTransfer::Phase::receiving) {
        // 64-bit: cum × 1100 passes 2^32 for streams above 4 GB.
        t.info.doneBytes = std::min<uint64_t>(t.total, static_cast<uint64_t>(t.cum) * FileMessage::chunkSize);
        t.info.bytesPerSecond = speed(t.samples, n, t.info.doneBytes);
    }
    if (!force && t.publishedPhase == t.info.phase && (t.lastPublish >= n || n - t.lastPublish < 250'000)) return;
    t.lastPublish = n;
    t.publishedPhase = t.info.phase;
    postInfo(t.info);
}

// MARK: Cancellation and ends

Bytes HubCore::sendCancel(uint32_t id, bool weAreSender, const std::string& text, bool error) {
    Bytes body = cancelBody(id, weAreSender, text, error);
    if (link_->alive()) link_->sendReliable(FileMessage::cancel, body);
    return body;
}

void HubCore::onCancel(ByteReader& r) {
    const uint32_t id = r.u32();
    const uint8_t target = r.u8();
    const uint8_t kind = r.atEnd() ? 1 : r.u8();
    const std::string text = decodeText(r, 200);
    if (target != 0) {
        OutgoingTransfer* t = findOutgoing(id);
        if (!t || t->phase == OutgoingTransfer::Phase::ended) return;
        if (kind == 2) {
            endOutgoing(*t, makePhase(Phase::failed, text.empty() ? "Máy kia không nhận được." : text));
        } else {
            endOutgoing(*t, makePhase(Phase::cancelled, text.empty() ? "Máy kia đã dừng nhận" : text));
        }
        return;
    }
    IncomingTransfer* t = findIncoming(id);
    if (!t || t->phase == IncomingTransfer::Phase::ended) {
        // The OFFER it cancels may still be on its way: remember that the sender gave it up.
        if (!t && !answered_.count(id)) remember(id, kPeerCancelled, {});
        return;
    }
    answered_.erase(id);
    if (kind != 2 && t->phase != IncomingTransfer::Phase::awaitingOffer) {
        endIncoming(*t, makePhase(Phase::cancelled, text.empty() ? "Máy kia đã huỷ" : text));
    } else {
        endIncoming(*t, makePhase(Phase::failed, text.empty() ? "Máy kia không gửi được." : text));
    }
}

void HubCore::cancel(uint32_t id) {
    for (auto& t : outgoing_) {
        if (t->id == id && t->phase != OutgoingTransfer::Phase::ended) {
            sendCancel(id, true, "Bên gửi đã huỷ", false);
            endOutgoing(*t, makePhase(Phase::cancelled, "Đã huỷ"));
            return;
        }
    }
    if (IncomingTransfer* t = findIncoming(id); t && t->phase != IncomingTransfer::Phase::ended) {
        remember(id, FileMessage::cancel, sendCancel(id, false, "Bên nhận đã dừng nhận", false));
        endIncoming(*t, makePhase(Phase::cancelled, "Đã dừng nhận"));
    }
}

void HubCore::endOutgoing(OutgoingTransfer& t, Phase phase) {
    if (t.phase == OutgoingTransfer::Phase::ended) return;
    if (phase.kind == Phase::done) {
        t.info.doneBytes = t.info.totalBytes;
    } else if (t.phase == OutgoingTransfer::Phase::sending) {
        t.info.doneBytes = std::min(t.info.totalBytes, t.ackedBytes);
    }
    t.phase = OutgoingTransfer::Phase::ended;
    t.phaseSince = now();
    t.releaseWindow();
    t.info.phase = phase;
    t.info.bytesPerSecond = 0;
    if (phase.kind == Phase::failed) Log::warn("Gửi «" + t.info.title + "» không xong: " + phase.text);
    publish(t, true);
    std::erase_if(outgoing_, [&](const auto& p) { return p.get() == &t; });
}

void HubCore::endIncoming(IncomingTransfer& t, Phase phase) {
    if (t.phase == IncomingTransfer::Phase::ended) return;
    auto keep = incoming_.count(t.id) ? incoming_[t.id] : nullptr;  // t stays valid until the end
    if (phase.kind != Phase::done && t.store) t.store->discard();
    if (phase.kind == Phase::failed) Log::warn("Nhận «" + t.info.title + "» không xong: " + phase.text);
    t.store.reset();
    t.ooo.clear();
    t.phase = IncomingTransfer::Phase::ended;
    t.phaseSince = now();
    t.info.phase = phase;
    t.info.bytesPerSecond = 0;
    if (phase.kind == Phase::done) t.info.doneBytes = t.total;
    publish(t, true);
    auto it = incoming_.find(t.id);
    if (it != incoming_.end() && it->second.get() == &t) incoming_.erase(it);
}

void HubCore::sessionClosed() {
    if (ended_) return;
    ended_ = true;
    auto outs = outgoing_;
    for (auto& t : outs) {
        if (t->phase != OutgoingTransfer::Phase::ended) {
            endOutgoing(*t, makePhase(Phase::failed, "Mất kết nối trước khi gửi xong"));
        }
    }
    std::vector<std::shared_ptr<IncomingTransfer>> ins;
    for (auto& [id, t] : incoming_) ins.push_back(t);
    for (auto& t : ins) {
        if (t->phase != IncomingTransfer::Phase::ended) {
            endIncoming(*t, makePhase(Phase::failed, "Mất kết nối trước khi nhận xong — đã xoá phần nhận dở"));
        }
    }
    stopTimer();
}

// MARK: Offer

void HubCore::startOutgoing(uint32_t id, std::vector<std::string> paths, bool isPull) {
    auto t = std::make_shared<OutgoingTransfer>();
    t->id = id;
    t->isPull = isPull;
    t->phaseSince = now();
    FileTransferInfo& info = t->info;
    info.id = id;
    info.direction = FileTransferInfo::Direction::send;
    info.isPull = isPull;
    info.peerId = config_.peerId;
    if (paths.size() == 1) {
        info.title = FileNames::sanitize(FileNames::lastComponent(paths.front()), true);
    } else {
        info.title = std::to_string(paths.size()) + " mục";
    }
    info.itemCount = static_cast<int>(paths.size());
    info.phase = makePhase(Phase::preparing);
    info.startedAt = std::chrono::system_clock::now();
    outgoing_.push_back(t);
    publish(*t, true);
    if (ended_) {
        endOutgoing(*t, makePhase(Phase::failed, "Phiên đã kết thúc"));
        return;
    }
    if (!isPull && !peerSupport_()) {
        endOutgoing(*t, makePhase(Phase::failed,
                                  "Máy kia đang chạy bản Pelix Remote cũ, chưa nhận được tệp — hãy cập nhật máy kia."));
        return;
    }
    // The walk may take long on big folders: it runs on a worker and comes back to the queue.
    std::weak_ptr<HubCore> weak = weak_from_this();
    std::thread([weak, t, paths = std::move(paths)] {
        std::optional<OutgoingManifest> manifest;
        std::string error;
        try {
            manifest = OutgoingManifest::build(paths);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (auto self = weak.lock()) {
            self->post([t, manifest = std::move(manifest), error](HubCore& core) mutable {
                core.manifestReady(t, std::move(manifest), error);
            });
        }
    }).detach();
}

void HubCore::manifestReady(const std::shared_ptr<OutgoingTransfer>& tp, std::optional<OutgoingManifest> manifest,
                            const std::string& error) {
    OutgoingTransfer& t = *tp;
    if (t.phase == OutgoingTransfer::Phase::ended) return;
    if (!manifest) {
        if (t.isPull) sendCancel(t.id, true, error, true);
        endOutgoing(t, makePhase(Phase::failed, error));
        return;
    }
    t.info.title = manifest->title();
    t.info.itemCount = static_cast<int>(manifest->topNames.size());
    t.info.fileCount = static_cast<int>(manifest->files.size());
    t.info.totalBytes = manifest->totalBytes;
    t.chunkCount = static_cast<uint32_t>((manifest->totalBytes + FileMessage::chunkSize - 1) / FileMessage::chunkSize);
    FileOffer offer{t.id, t.isPull, manifest->totalBytes, manifest->entries};
    t.offerData = offer.encode();
    if (t.offerData.size() > FileMessage::maxOfferBody) {
        std::string text = "Quá nhiều tệp để gửi một lượt (" + std::to_string(manifest->entries.size()) +
                           " mục) — hãy nén thành tệp .zip rồi gửi.";
        if (t.isPull) sendCancel(t.id, true, text, true);
        endOutgoing(t, makePhase(Phase::failed, text));
        return;
    }
    t.manifest = std::move(manifest);
    t.phase = OutgoingTransfer::Phase::queued;
    t.phaseSince = now();
    t.info.phase = makePhase(Phase::queued);
    publish(t, true);
    ensureTimer();
}

void HubCore::sendOffer(OutgoingTransfer& t, uint64_t now) {
    t.lastControl = now;
    if (link_->alive()) link_->sendReliable(FileMessage::offer, t.offerData);
}

void HubCore::answerOffer(uint32_t id, uint8_t verdict, const std::string& text) {
    Bytes body = acceptBody(id, verdict, text);
    remember(id, FileMessage::accept, body);
    link_->sendReliable(FileMessage::accept, std::move(body));
}

void HubCore::onOffer(const Bytes& body) {
    const uint64_t n = now();
    if (body.size() < 6) return;
    ByteReader head(ByteView(body).subspan(1));
    const uint32_t id = head.u32();
    const uint8_t flags = head.u8();
    const bool host = config_.role == FileTransferHub::Role::host;
    std::shared_ptr<IncomingTransfer> record;
    if (auto it = incoming_.find(id); it != incoming_.end()) {
        IncomingTransfer& t = *it->second;
        if (t.phase != IncomingTransfer::Phase::awaitingOffer) {
            if (t.acceptData) link_->sendReliable(FileMessage::accept, *t.acceptData);
            return;
        }
        if (!host && !(t.isPull && (flags & 1))) return;
        record = it->second;
    } else {
        if (auto a = answered_.find(id); a != answered_.end()) {
            if (a->second.type != kPeerCancelled) link_->sendReliable(a->second.type, a->second.body);
            return;
        }
        if (!host) return;  // this end never pulls, so every offer to it is unasked
    }
    if (host && !record) {
        if (flags & 1) return;
        for (auto& [otherId, other] : incoming_) {
            if (other->phase != IncomingTransfer::Phase::ended) {
                answerOffer(id, 2, "Máy kia đang nhận một lượt khác, thử lại sau.");
                return;
            }
        }
    }
    FileOffer offer;
    try {
        offer = FileOffer::decodeValidated(body);
    } catch (const FileTransferError& e) {
        if (record) endIncoming(*record, makePhase(Phase::failed, e.message()));
        answerOffer(id, 3, e.message());
        return;
    }
    FileTransferInfo info = record ? record->info : FileTransferInfo{};
    if (!record) {
        info.id = id;
        info.direction = FileTransferInfo::Direction::receive;
        info.peerId = config_.peerId;
        info.startedAt = std::chrono::system_clock::now();
    }
    info.phase = makePhase(Phase::waiting);
    int tops = 0;
    int files = 0;
    std::string firstTop;
    for (const FileEntry& e : offer.entries) {
        if (e.parent == FileEntry::kTopLevel) {
            if (tops++ == 0) firstTop = e.name;
        }
        if (e.kind == FileEntry::Kind::file) ++files;
    }
    info.title = tops == 1 ? firstTop : std::to_string(tops) + " mục";
    info.itemCount = tops;
    info.fileCount = files;
    info.totalBytes = offer.total;
    if (!record) {
        record = std::make_shared<IncomingTransfer>();
        record->id = id;
        record->phaseSince = n;
    }
    record->info = info;
    incoming_[id] = record;
    IncomingTransfer& t = *record;

    if (auto free = IncomingStore::freeBytes(config_.downloads); free && *free < offer.total + 268'435'456) {
        std::string text = "Máy nhận chỉ còn trống " + formatBytes(*free) + ", cần " + formatBytes(offer.total) +
                           " (chừa thêm 256 MB).";
        answerOffer(id, 4, text);
        endIncoming(t, makePhase(Phase::failed, text));
        return;
    }
    try {
        t.store = std::make_shared<IncomingStore>(config_.downloads, id, offer.entries);
    } catch (const std::exception& e) {
        answerOffer(id, 5, e.what());
        endIncoming(t, makePhase(Phase::failed, e.what()));
        return;
    }
    t.total = offer.total;
    t.chunkCount = static_cast<uint32_t>((offer.total + FileMessage::chunkSize - 1) / FileMessage::chunkSize);
    t.lastData = n;
    t.phase = IncomingTransfer::Phase::receiving;
    t.phaseSince = n;
    t.info.phase = makePhase(Phase::transferring);
    t.info.startedAt = std::chrono::system_clock::now();
    t.acceptData = acceptBody(id, 0, "");
    link_->sendReliable(FileMessage::accept, *t.acceptData);
    Log::info("Nhận «" + t.info.title + "» từ " + formatDeviceId(config_.peerId) + ": " + std::to_string(files) +
              " tệp, " + formatBytes(offer.total) + " → " + config_.downloads);
    if (t.chunkCount == 0) {
        t.phase = IncomingTransfer::Phase::awaitingDone;
        t.phaseSince = n;
        t.info.phase = makePhase(Phase::verifying);
    }
    publish(t, true);
    ensureTimer();
}

void HubCore::onAccept(ByteReader& r) {
    const uint32_t id = r.u32();
    const uint8_t verdict = r.u8();
    const std::string text = decodeText(r, 200);
    OutgoingTransfer* t = findOutgoing(id);
    if (!t || t->phase != OutgoingTransfer::Phase::offered) return;
    if (verdict == 0) {
        startSending(*t, now());
    } else {
        endOutgoing(*t, makePhase(Phase::failed, text.empty() ? "Máy kia từ chối nhận." : text));
    }
}

// MARK: Completion

void HubCore::finishSending(OutgoingTransfer& t, uint64_t now) {
    if (t.phase != OutgoingTransfer::Phase::sending) return;
    std::vector<Digest> digests;
    if (t.reader) {
        try {
            t.reader->finish();
        } catch (const std::exception& e) {
            sendCancel(t.id, true, e.what(), true);
            endOutgoing(t, makePhase(Phase::failed, e.what()));
            return;
        }
        digests = t.reader->hashes();
    }
    const size_t files = t.manifest ? t.manifest->files.size() : 0;
    if (!t.manifest || digests.size() != files) {
        std::string text = "Đọc tệp không đủ (" + std::to_string(digests.size()) + "/" + std::to_string(files) + ").";
        sendCancel(t.id, true, text, true);
        endOutgoing(t, makePhase(Phase::failed, text));
        return;
    }
    t.doneData = doneBody(t.id, digests);
    t.releaseWindow();
    t.phase = OutgoingTransfer::Phase::finishing;
    t.phaseSince = now;
    t.info.phase = makePhase(Phase::verifying);
    t.info.doneBytes = t.info.totalBytes;
    t.lastControl = now;
    link_->sendReliable(FileMessage::done, t.doneData);
    publish(t, true);
}

void HubCore::onDone(ByteReader& r) {
    const uint32_t id = r.u32();
    const uint32_t count = r.u32();
    if (count > 10'000) return;
    IncomingTransfer* t = findIncoming(id);
    if (!t || t->phase == IncomingTransfer::Phase::ended) {
        if (auto a = answered_.find(id); a != answered_.end() && a->second.type != kPeerCancelled) {
            link_->sendReliable(a->second.type, a->second.body);
        }
        return;
    }
    if (t->phase != IncomingTransfer::Phase::awaitingDone || !t->store || !t->store->complete() || t->placing) return;
    if (r.remaining() < static_cast<size_t>(count) * 32) return;
    std::vector<Digest> digests(count);
    for (auto& d : digests) d = readArray<32>(r);
    const auto& hashes = t->store->hashes();
    std::optional<size_t> bad;
    if (digests.size() != hashes.size()) {
        bad = 0;
    } else {
        for (size_t i = 0; i < digests.size(); ++i) {
            if (digests[i] != hashes[i]) {
                bad = i;
                break;
            }
        }
    }
    if (bad) {
        auto names = t->store->fileNames();
        std::string text = digests.size() == hashes.size() && *bad < names.size()
                               ? "«" + names[*bad] + "» bị lỗi trên đường truyền (SHA-256 không khớp) — đã xoá, hãy gửi lại."
                               : "Số tệp không khớp — đã xoá, hãy gửi lại.";
        Log::warn("Nhận «" + t->info.title + "»: " + text);
        Bytes body = resultBody(id, 3, {}, text);
        remember(id, FileMessage::result, body);
        link_->sendReliable(FileMessage::result, std::move(body));
        endIncoming(*t, makePhase(Phase::failed, text));
        return;
    }
    // Writing back and placing may take seconds: a worker does it while the queue keeps serving.
    t->placing = true;
    std::weak_ptr<HubCore> weak = weak_from_this();
    std::shared_ptr<IncomingStore> store = t->store;
    std::thread([weak, store, id] {
        std::vector<std::string> paths;
        std::string error;
        try {
            paths = store->finalize();
        } catch (const std::exception& e) {
            error = e.what();
        }
        auto self = weak.lock();
        if (!self) {
            if (!error.empty()) store->discard();
            return;
        }
        self->post([store, paths = std::move(paths), error, id](HubCore& core) mutable {
            core.placed(id, store, std::move(paths), error);
        });
    }).detach();
}

void HubCore::placed(uint32_t id, const std::shared_ptr<IncomingStore>& store, std::vector<std::string> paths,
                     const std::string& error) {
    IncomingTransfer* t = findIncoming(id);
    if (!t || t->store != store) {
        // Ended meanwhile (cancel, session close): what was placed stays, what was not is removed.
        store->discard();
        return;
    }
    t->placing = false;
    if (!error.empty()) {
        Bytes body = resultBody(id, 5, {}, error);
        remember(id, FileMessage::result, body);
        link_->sendReliable(FileMessage::result, std::move(body));
        endIncoming(*t, makePhase(Phase::failed, error));
        return;
    }
    std::vector<std::string> names;
    for (const auto& p : paths) names.push_back(FileNames::lastComponent(p));
    Bytes body = resultBody(id, 0, names, "");
    remember(id, FileMessage::result, body);
    link_->sendReliable(FileMessage::result, std::move(body));
    t->info.savedURLs = paths;
    std::string joined;
    for (const auto& p : paths) joined += (joined.empty() ? "" : ", ") + p;
    Log::info("Đã nhận đủ «" + t->info.title + "», SHA-256 khớp: " + joined);
    endIncoming(*t, makePhase(Phase::done));
}

void HubCore::onResult(ByteReader& r) {
    const uint32_t id = r.u32();
    const uint8_t verdict = r.u8();
    const uint16_t count = r.u16();
    OutgoingTransfer* t = findOutgoing(id);
    if (!t || t->phase != OutgoingTransfer::Phase::finishing) return;
    std::vector<std::string> names;
    for (uint16_t i = 0; i < count; ++i) {
        if (r.remaining() < 2) break;
        uint16_t length = r.u16();
        auto bytes = r.bytes(length);
        if (!bytes) break;
        names.push_back(FileNames::cleanText(std::string(bytes->begin(), bytes->end()), 255));
    }
    if (verdict != 0) {
        std::string text = decodeText(r, 200);
        endOutgoing(*t, makePhase(Phase::failed, text.empty() ? "Máy kia không lưu được tệp." : text));
        return;
    }
    t->info.remoteNames = names;
    double elapsed = std::max(
        0.001, std::chrono::duration<double>(std::chrono::system_clock::now() - t->info.startedAt).count());
    char line[512];
    std::snprintf(line, sizeof line,
                  "Đã gửi xong «%s», máy kia đã kiểm SHA-256 · %.1f MB/s · gửi lại %d mảnh · hết giờ %d · giảm tốc vì "
                  "mất gói %d / vì trễ %d",
                  t->info.title.c_str(), static_cast<double>(t->info.totalBytes) / elapsed / 1e6, t->retransmits,
                  t->timeouts, t->cc.lossCuts, t->cc.delayCuts);
    Log::info(line);
    endOutgoing(*t, makePhase(Phase::done));
}

}  // namespace pelix
