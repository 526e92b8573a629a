// The hub's queue side: datagrams gathered into batches, messages handed to the part of the
// protocol they belong to, and the 2 ms tick that drives offers, sending and time-outs.
#include "transfer/hub_core.h"

#include "core/support/clock.h"

#include <algorithm>

namespace pelix {

HubCore::HubCore(std::shared_ptr<FileLink> link, FileTransferHub::Config config, MainQueue& main, SerialQueue& q)
    : link_(std::move(link)), config_(std::move(config)), main_(main), q_(&q) {
    clock_ = config_.clock ? config_.clock : [] { return Clock::nowUs(); };
    // Support reads as absent until setPeerSupport supplies a reader.
    peerSupport_ = [] { return false; };
    tickStep_ = [](HubCore& core, uint64_t now) { core.tick(now); };
}

void HubCore::enqueueDatagram(uint8_t type, Bytes body, uint64_t receivedAt) {
    bool first;
    {
        std::lock_guard guard(inboxLock_);
        // While the queue waits on the disk, datagrams wait here: past the limit the newest are
        // dropped, a loss that the sender's rate control answers like any other.
        if (inbox_.size() >= kInboxLimit) return;
        // Only the datagram that finds the inbox empty posts a step: 40 arriving before the drain
        // cost one post, and the step takes them all.
        first = inbox_.empty();
        inbox_.push_back(Arrived{type, std::move(body), receivedAt});
    }
    if (first) post([](HubCore& core) { core.drainInbox(); });
}

void HubCore::drainInbox() {
    {
        std::lock_guard guard(inboxLock_);
        // Takes the whole inbox, so the next arrival finds it empty and posts again. draining_
        // must be empty here: leftovers would land in the inbox, and later arrivals would then
        // post no step.
        draining_.swap(inbox_);
    }
    if (!ended_) {
        // Acknowledgements made on the way leave a few at a time, each stamped when it leaves.
        holdAcks_ = true;
        for (const Arrived& d : draining_) {
            onChannel(d.type, d.body, d.receivedAt ? d.receivedAt : now());
            // If each of 20 datagrams adds one acknowledgement, they leave as 8, 8 and, after the
            // loop, 4.
            if (heldAcks_.size() >= kHeldAcks) sendHeldAcks();
        }
        holdAcks_ = false;
        sendHeldAcks();
    }
    // Emptied but not freed: the next swap hands its capacity back to the inbox.
    draining_.clear();
}

void HubCore::onMessage(uint8_t type, const Bytes& body) {
    if (ended_) return;
    // An offer is handed over whole, version byte included, before the version check that the
    // other messages must pass.
    if (type == FileMessage::offer) {
        onOffer(body);
        return;
    }
    // The empty test has to come first, since body[0] needs at least one byte. The reader then
    // starts after the version.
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

// Here `now` is the datagram's arrival time where known, not the time of handling.
void HubCore::onChannel(uint8_t type, const Bytes& body, uint64_t now) {
    ByteReader r{ByteView(body)};
    try {
        if (type == FileMessage::ack) {
            onAck(r, now);
        } else if (type == FileMessage::data && body.size() >= 8) {
            const uint32_t id = r.u32();
            const uint32_t seq = r.u32();
            if (IncomingTransfer* t = findIncoming(id)) onData(*t, seq, ByteView(body).subspan(8), now);
        }
    } catch (const ProtoError&) {
    }
}

void HubCore::tick(uint64_t now) {
    // While the link is down no time-out is checked, but the timer keeps running.
    if (ended_ || !link_->alive()) return;
    // A shared reference, so the record stays valid through the rest of the tick even if ending it
    // takes it off the list.
    std::shared_ptr<OutgoingTransfer> chosen;
    // One push advances per tick: the first already offered, sending or finishing, otherwise the
    // first queued. A later push thus waits until the earlier one ends.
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
            // The final limit is tested before the resend, so an expired offer is not sent once
            // more. `past` is strict: at exactly 120 s the offer still stands.
            if (past(now, t.phaseSince, 120 * kHubSecond)) {
                sendCancel(t.id, true, "Hết thời gian chờ", true);
                endOutgoing(t, makePhase(Phase::failed, "Máy kia không trả lời."));
            } else if (past(now, t.lastControl, 4 * kHubSecond)) {
                sendOffer(t, now);
            }
            break;
        case OutgoingTransfer::Phase::sending:
            pump(t, now);
            // The phase is tested again because pump may have moved the transfer on or ended it.
            if (t.phase == OutgoingTransfer::Phase::sending && past(now, t.lastProgress, 60 * kHubSecond)) {
                sendCancel(t.id, true, "Mạng không thông quá 60 giây.", true);
                endOutgoing(t, makePhase(Phase::failed, "Mạng không thông quá 60 giây."));
            }
            break;
        case OutgoingTransfer::Phase::finishing:
            // The receiver's acknowledgements while it places count as news too.
            if (past(now, std::max(t.phaseSince, t.heardAt), 90 * kHubSecond)) {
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

    // Copied first, because ending a transfer may change incoming_ while it is being walked; the
    // copies also keep each record alive.
    std::vector<std::shared_ptr<IncomingTransfer>> records;
    for (auto& [id, t] : incoming_) records.push_back(t);
    for (auto& record : records) {
        IncomingTransfer& t = *record;
        switch (t.phase) {
        case IncomingTransfer::Phase::awaitingOffer:
            if (past(now, t.phaseSince, 60 * kHubSecond)) {
                // The CANCEL is remembered under this id, so an offer that arrives late can be
                // given the same answer.
                remember(t.id, FileMessage::cancel, sendCancel(t.id, false, "Máy điều khiển đã thôi chờ", true));
                endIncoming(t, makePhase(Phase::failed, "Máy kia không trả lời."));
            } else if (t.isPull && past(now, t.lastControl, 4 * kHubSecond)) {
                sendPull(t, now);
            }
            break;
        case IncomingTransfer::Phase::receiving:
            // An acknowledgement waits at most about 4 ms, then leaves on the next tick. The first
            // comparison guards the unsigned subtraction, which would wrap to a huge value for an
            // arrival stamped later than `now`.
            if (t.unacked > 0 && now > t.firstUnackedAt && now - t.firstUnackedAt >= 4000) sendAck(t, now);
            if (past(now, t.lastData, 60 * kHubSecond)) {
                sendCancel(t.id, false, "Máy nhận không thấy dữ liệu trong 60 giây", true);
                endIncoming(t, makePhase(Phase::failed, "Máy kia ngừng gửi giữa chừng — đã xoá phần nhận dở."));
            }
            break;
        case IncomingTransfer::Phase::awaitingDone:
            if (t.unacked > 0 && now > t.firstUnackedAt && now - t.firstUnackedAt >= 4000) sendAck(t, now);
            // The limit covers only the wait for the DONE; once placing has begun, a slow disk
            // does not fail the transfer here.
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
    // Ended records still in either list keep the timer going, so pruning continues until both are
    // empty. ensureTimer starts it again for a new pull.
    if (outgoing_.empty() && incoming_.empty()) stopTimer();
}

}  // namespace pelix
