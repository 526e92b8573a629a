// The hub's records and what every part of its protocol shares: the queue and the timer, finding,
// publishing and ending transfers, cancellation and the answered-offer cache.
#include "transfer/hub_core.h"

#include "core/support/log.h"
#include "platform/unicode_text.h"

#include <algorithm>

namespace pelix {

namespace {

// Gives the rate in bytes per second between the oldest kept sample and now; times are in
// microseconds. Samples are at least 200 ms apart. With 1,000,000 bytes at the oldest sample and
// 5,000,000 two seconds later, the result is 4,000,000 / 2.0 = 2,000,000.
double speed(std::vector<SpeedSample>& samples, uint64_t now, uint64_t bytes) {
    if (samples.empty() || (samples.back().t < now && now - samples.back().t > 199'999)) samples.push_back({now, bytes});
    // Stops at two samples however old they are, so after a long stall the rate is still measured
    // against an earlier point.
    while (samples.size() >= 3 && samples.front().t < now && now - samples.front().t > 3 * kHubSecond) {
        samples.erase(samples.begin());
    }
    const SpeedSample& oldest = samples.front();
    // Under 100 ms the quotient would jump about, and a byte count below the sample would wrap in
    // unsigned arithmetic; both give 0.
    if (oldest.t < now && now - oldest.t > 100'000 && bytes >= oldest.b) {
        return static_cast<double>(bytes - oldest.b) / (static_cast<double>(now - oldest.t) / 1e6);
    }
    return 0;
}

}  // namespace

// Consumes everything left in the message, so the text has to be the last field read.
std::string HubCore::decodeText(ByteReader& r, size_t maxChars) {
    Bytes rest = r.rest();
    return FileNames::cleanText(std::string(rest.begin(), rest.end()), maxChars);
}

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

// Queues a step for the hub. The lock keeps detachQueue() from clearing q_ between the test and
// the use; once detached, steps are dropped silently. The captured shared pointer keeps the hub
// alive until the step has run.
void HubCore::post(std::function<void(HubCore&)> step) {
    std::lock_guard guard(queueLock_);
    if (!q_) return;
    q_->post([self = shared_from_this(), step = std::move(step)] {
        step(*self);
        self->afterStep();
    });
}

void HubCore::detachQueue() {
    std::lock_guard guard(queueLock_);
    q_ = nullptr;
}

// The order matters: transfers are ended first, while the placer and walkers still exist, and only
// then are those queues released.
void HubCore::finish() {
    sessionClosed();
    stopTimer();
    // sessionClosed has settled every placement, so at most the rename under way is left, and it
    // has ended every push, so each walk gives up at its next item; the walkers let it do so
    // without holding up the end.
    placer_.reset();
    walkers_.reset();
}

// Runs after each posted step and timer tick, so finish() happens between steps and not while one
// is still using a transfer.
void HubCore::afterStep() {
    if (!finishPending_) return;
    finishPending_ = false;
    finish();
}

// Does nothing once the session has ended, with manual ticks, while a timer runs, or after the
// queue is detached. The callback holds a weak pointer because the hub owns the timer; a strong
// one would form a cycle that keeps both alive.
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
            if (auto self = weak.lock()) {
                self->tickStep_(*self, self->now());
                self->afterStep();
            }
        },
        RepeatingTimer::Pacing::steady);
    timer_->start();
}

void HubCore::stopTimer() {
    if (timer_) timer_->cancel();
    timer_.reset();
}

// The pointer is good only until endOutgoing() erases the entry, unless the caller also holds the
// shared pointer.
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

// Drops answers 300 seconds old or more. An entry stamped at or after now is kept, since the
// unsigned subtraction would otherwise wrap to a huge age.
void HubCore::prune(uint64_t now) {
    pruneServedPulls(now);
    for (auto it = answered_.begin(); it != answered_.end();) {
        bool keep = it->second.at >= now || now - it->second.at < 300 * kHubSecond;
        it = keep ? std::next(it) : answered_.erase(it);
    }
}

void HubCore::pruneServedPulls(uint64_t now) {
    std::erase_if(servedPulls_, [now](const auto& entry) { return entry.second < now && now - entry.second > 300 * kHubSecond; });
}

// Stores the answer under its id, replacing an earlier one. The 65th entry first triggers the
// removal by age; if that frees nothing, the oldest goes, so at most 64 remain.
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

void HubCore::publish(OutgoingTransfer& t, bool force) {
    const uint64_t n = now();
    if (t.phase == OutgoingTransfer::Phase::sending) {
        t.info.doneBytes = std::min(t.info.totalBytes, t.ackedBytes);
        t.info.bytesPerSecond = speed(t.samples, n, t.info.doneBytes);
    }
    // An unforced update with an unchanged phase is held back until 250 ms after the last one: at
    // 100 ms it is skipped, at 250 ms it goes out. A phase change passes at once.
    if (!force && t.publishedPhase == t.info.phase && (t.lastPublish >= n || n - t.lastPublish < 250'000)) return;
    t.lastPublish = n;
    t.publishedPhase = t.info.phase;
    postInfo(t.info);
}

// Progress counts whole chunks, so it is capped at the total: 3 chunks of 1100 bytes make 3300,
// but a 2500-byte stream shows 2500.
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

// Returns the body even when the link is dead and nothing was sent, so the caller can still
// remember it as the answer.
Bytes HubCore::sendCancel(uint32_t id, bool weAreSender, const std::string& text, bool error) {
    Bytes body = cancelBody(id, weAreSender, text, error);
    if (link_->alive()) link_->sendReliable(FileMessage::cancel, body);
    return body;
}

void HubCore::onCancel(ByteReader& r) {
    const uint32_t id = r.u32();
    const uint8_t target = r.u8();
    // The kind byte is optional; without it the message counts as kind 1, a plain cancel. Kind 2
    // is reported as a failure.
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
    // Comes before anything that ends the transfer: if all items are already in place, the cancel
    // is too late and the peer gets a RESULT instead.
    if (endIfPlaced(*t)) return;
    answered_.erase(id);
    if (kind != 2 && t->phase != IncomingTransfer::Phase::awaitingOffer) {
        endIncoming(*t, makePhase(Phase::cancelled, text.empty() ? "Máy kia đã huỷ" : text));
    } else {
        endIncoming(*t, makePhase(Phase::failed, text.empty() ? "Máy kia không gửi được." : text));
    }
}

// Looks among the outgoing transfers first. The return after endOutgoing() is essential, because
// that call erases from the vector being walked.
void HubCore::cancel(uint32_t id) {
    for (auto& t : outgoing_) {
        if (t->id == id && t->phase != OutgoingTransfer::Phase::ended) {
            sendCancel(id, true, "Bên gửi đã huỷ", false);
            endOutgoing(*t, makePhase(Phase::cancelled, "Đã huỷ"));
            return;
        }
    }
    if (IncomingTransfer* t = findIncoming(id); t && t->phase != IncomingTransfer::Phase::ended) {
        if (endIfPlaced(*t)) return;
        remember(id, FileMessage::cancel, sendCancel(id, false, "Bên nhận đã dừng nhận", false));
        endIncoming(*t, makePhase(Phase::cancelled, "Đã dừng nhận"));
    }
}

// Ends a transfer once; later calls do nothing. The last line erases it from outgoing_, so t may
// dangle afterwards unless the caller holds its shared pointer.
void HubCore::endOutgoing(OutgoingTransfer& t, Phase phase) {
    if (t.phase == OutgoingTransfer::Phase::ended) return;
    if (phase.kind == Phase::done) {
        t.info.doneBytes = t.info.totalBytes;
    } else if (t.phase == OutgoingTransfer::Phase::sending) {
        t.info.doneBytes = std::min(t.info.totalBytes, t.ackedBytes);
    }
    t.phase = OutgoingTransfer::Phase::ended;
    t.walkStopped = true;
    t.phaseSince = now();
    t.releaseWindow();
    t.info.phase = phase;
    t.info.bytesPerSecond = 0;
    if (phase.kind == Phase::failed) Log::warn("Gửi «" + t.info.title + "» không xong: " + phase.text);
    publish(t, true);
    std::erase_if(outgoing_, [&](const auto& p) { return p.get() == &t; });
}

// Any end other than done first tries to discard the store. If that is refused, endPlaced() takes
// over and calls back here with done, which skips the discard, so the two calls cannot loop.
void HubCore::endIncoming(IncomingTransfer& t, Phase phase) {
    if (t.phase == IncomingTransfer::Phase::ended) return;
    auto keep = incoming_.count(t.id) ? incoming_[t.id] : nullptr;  // t stays valid until the end
    // Too late to stop a placement that has placed every item: the end says what is on disk.
    if (phase.kind != Phase::done && t.store && !t.store->discard()) {
        endPlaced(t, t.store->placedPaths());
        return;
    }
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
    // Compares the object as well as the id, so another transfer stored under the same id would
    // not be erased.
    if (it != incoming_.end() && it->second.get() == &t) incoming_.erase(it);
}

// Not a mere query: when a placement is under way but incomplete, discard() undoes it and false is
// returned, leaving the caller to end the transfer.
bool HubCore::endIfPlaced(IncomingTransfer& t) {
    if (!t.placing || !t.store || t.store->discard()) return false;
    endPlaced(t, t.store->placedPaths());
    return true;
}

// Remembers the RESULT before sending it, and keeps it even if the link is gone.
void HubCore::endPlaced(IncomingTransfer& t, std::vector<std::string> paths) {
    t.placing = false;
    std::vector<std::string> names;
    for (const auto& p : paths) names.push_back(FileNames::lastComponent(p));
    Bytes body = resultBody(t.id, 0, names, "");
    remember(t.id, FileMessage::result, body);
    if (link_->alive()) link_->sendReliable(FileMessage::result, std::move(body));
    std::string joined;
    for (const auto& p : paths) joined += (joined.empty() ? "" : ", ") + p;
    t.info.savedURLs = std::move(paths);
    Log::info("Đã nhận đủ «" + t.info.title + "», SHA-256 khớp: " + joined);
    endIncoming(t, makePhase(Phase::done));
}

// Sets ended_ first so that ensureTimer() cannot start a new timer. Both loops walk copies,
// because ending a transfer erases it from the original container.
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
        // A transfer whose items are all in place ends as done, even though the connection is
        // lost.
        if (t->phase != IncomingTransfer::Phase::ended && !endIfPlaced(*t)) {
            endIncoming(*t, makePhase(Phase::failed, "Mất kết nối trước khi nhận xong — đã xoá phần nhận dở"));
        }
    }
    stopTimer();
}

}  // namespace pelix
