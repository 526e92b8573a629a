// The receiving side of the data plane: FILE_DATA in order or parked, FILE_ACKs with the
// cumulative point, the latest arrival and selective ranges, and the sender's DONE with its digests.
#include "transfer/hub_core.h"

#include "core/support/log.h"

#include <algorithm>

namespace pelix {

// Takes a chunk one of three ways: a repeat of one already held only hurries the acknowledgement,
// the next in order is appended to the store together with the parked chunks that follow it, and a
// later one is parked in ooo with its number noted in the ranges. Chunks are still read in
// awaitingDone, because a sender that missed the last FILE_ACK sends again and needs another
// answer.
void HubCore::onData(IncomingTransfer& t, uint32_t seq, ByteView chunk, uint64_t now) {
    if (t.phase != IncomingTransfer::Phase::receiving && t.phase != IncomingTransfer::Phase::awaitingDone) return;
    if (seq >= t.chunkCount) return;
    // 64-bit: seq × 1100 passes 2^32 in streams above 4 GB.
    const uint64_t offset = static_cast<uint64_t>(seq) * FileMessage::chunkSize;
    // Only the last chunk may be short. With a total of 2500 bytes and chunks of 1100, chunks 0
    // and 1 must hold 1100 bytes and chunk 2 must hold 2500 - 2200 = 300; any other length is
    // dropped before it changes any state.
    const uint64_t expected = seq + 1 < t.chunkCount ? FileMessage::chunkSize : t.total - offset;
    if (chunk.size() != expected) return;
    t.lastData = now;
    bool ackNow = false;
    // A repeat suggests that the sender has not heard of this chunk, so it is answered at once
    // instead of waiting for the count of 16.
    if (seq < t.cum || t.ooo.count(seq)) {
        ackNow = true;
    } else if (static_cast<uint64_t>(seq) >= static_cast<uint64_t>(t.cum) + 8192) {
        // Bounds what can be parked: with cum at 100, chunk 8291 is the last one taken. One beyond
        // that leaves highest and latest as they were, so no FILE_ACK mentions it.
        return;
    } else if (seq == t.cum) {
        // Read before the loop below, which may empty the parked map.
        const bool hadParked = !t.ooo.empty();
        try {
            t.store->append(chunk);
            ++t.cum;
            // Looks the next number up afresh after each erase, since erasing ends the iterator's
            // life. If 5 arrives while 6, 7 and 9 are parked, cum goes from 5 to 8 and 9 stays
            // parked.
            for (auto it = t.ooo.find(t.cum); it != t.ooo.end(); it = t.ooo.find(t.cum)) {
                t.store->append(it->second);
                t.ooo.erase(it);
                ++t.cum;
            }
        } catch (const std::exception& e) {
            sendCancel(t.id, false, e.what(), true);
            endIncoming(t, Phase{Phase::failed, e.what()});
            return;
        }
        if (hadParked) {
            // The ranges must match the new cum before sendAck copies them.
            t.trimRanges();
            ackNow = true;
        }
    } else {
        // A jump past the highest number seen means a gap has just opened, and the sender should
        // learn of it soon. With highest at 10, chunk 11 can wait its turn but 13 is acknowledged
        // at once.
        if (static_cast<int64_t>(seq) > t.highest + 1) ackNow = true;
        t.ooo.emplace(seq, Bytes(chunk.begin(), chunk.end()));
        t.insertRange(seq);
    }
    t.highest = std::max<int64_t>(t.highest, seq);
    t.latest = seq;
    t.latestAt = now;
    ++t.unacked;
    if (t.firstUnackedAt == 0) t.firstUnackedAt = now;
    // The delay it reports runs from the arrival to now, not to the time this step began.
    if (ackNow || t.unacked >= 16 || t.cum == t.chunkCount) sendAck(t, this->now());
    // The phase test lets the change to verifying be published once; repeats arriving in
    // awaitingDone get their FILE_ACK and stop here.
    if (t.cum == t.chunkCount && t.phase == IncomingTransfer::Phase::receiving) {
        t.phase = IncomingTransfer::Phase::awaitingDone;
        t.phaseSince = this->now();
        t.info.phase = Phase{Phase::verifying, {}};
        t.info.doneBytes = t.total;
        publish(t, true);
    }
}

namespace {

// The acknowledgement delay: from the arrival of the latest chunk to the sending, in 10 µs.
uint16_t ackDelay(uint64_t latestAt, uint64_t now) {
    // An arrival 250 µs ago gives 25. The value stops at 65535, about 0.66 s, instead of wrapping
    // to a small delay that would spoil the sender's round-trip time.
    return latestAt >= now ? 0 : static_cast<uint16_t>(std::min<uint64_t>((now - latestAt) / 10, 0xFFFF));
}

}  // namespace

void HubCore::sendAck(IncomingTransfer& t, uint64_t now) {
    FileAck ack;
    ack.id = t.id;
    ack.cumulative = t.cum;
    ack.latest = t.latest;
    ack.delay = ackDelay(t.latestAt, now);
    const size_t n = std::min<size_t>(8, t.ranges.size());
    for (size_t i = 0; i < n; ++i) {
        // Taken from the back of the list, so when there are more than eight ranges those at the
        // front are left out.
        const auto& range = t.ranges[t.ranges.size() - 1 - i];
        // The end is exclusive: a range from 7 to 10 goes out as start 7, length 3. The length has
        // 16 bits, so a longer run is reported in part.
        ack.ranges.push_back({range.start, static_cast<uint16_t>(std::min<uint32_t>(range.end - range.start, 0xFFFF))});
    }
    t.unacked = 0;
    t.firstUnackedAt = 0;
    if (holdAcks_) {
        // The arrival time is kept beside the acknowledgement because its delay has to be worked
        // out again when sendHeldAcks lets it go.
        heldAcks_.push_back({std::move(ack), t.latestAt});
    } else if (link_->canSeal()) {
        const Bytes packet = ack.encode();
        link_->sendDatagrams(std::span(&packet, 1));
    }
}

void HubCore::sendHeldAcks() {
    if (heldAcks_.empty()) return;
    if (link_->canSeal()) {
        const uint64_t at = now();
        // The packet buffers only grow and are reused, so the span sent below is cut to the number
        // held now; otherwise packets of an earlier, larger round would go out again.
        if (ackPackets_.size() < heldAcks_.size()) ackPackets_.resize(heldAcks_.size());
        for (size_t i = 0; i < heldAcks_.size(); ++i) {
            HeldAck& held = heldAcks_[i];
            held.ack.delay = ackDelay(held.latestAt, at);
            ackPackets_[i] = held.ack.encode();
        }
        link_->sendDatagrams(std::span(ackPackets_.data(), heldAcks_.size()));
    }
    // Also emptied when the link cannot seal: these acknowledgements are then dropped, not kept
    // for later.
    heldAcks_.clear();
}

void HubCore::onDone(ByteReader& r) {
    const uint32_t id = r.u32();
    const uint32_t count = r.u32();
    if (count > 10'000) return;
    IncomingTransfer* t = findIncoming(id);
    if (!t || t->phase == IncomingTransfer::Phase::ended) {
        // A repeated DONE for a finished transfer gets the remembered answer again, in case the
        // first was lost to the sender. A transfer the peer cancelled gets none.
        if (auto a = answered_.find(id); a != answered_.end() && a->second.type != kPeerCancelled) {
            link_->sendReliable(a->second.type, a->second.body);
        }
        return;
    }
    if (t->phase != IncomingTransfer::Phase::awaitingDone || !t->store || !t->store->complete()) return;
    if (t->placing) {
        // Placing takes its time on a slow volume: each repeated DONE hears that every chunk is
        // here and the work goes on, so that the sender keeps waiting for the RESULT.
        sendAck(*t, now());
        return;
    }
    // Checked before the digests are allocated and read, 32 bytes each.
    if (r.remaining() < static_cast<size_t>(count) * 32) return;
    std::vector<Digest> digests(count);
    for (auto& d : digests) d = readArray<32>(r);
    const auto& hashes = t->store->hashes();
    std::optional<size_t> bad;
    if (digests.size() != hashes.size()) {
        // Only marks the failure; the text below compares the two counts again to choose between
        // naming a file and reporting a wrong number of files.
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
        // Remembered before the body is moved into the send, so that a repeated DONE hears the
        // same verdict.
        remember(id, FileMessage::result, body);
        link_->sendReliable(FileMessage::result, std::move(body));
        endIncoming(*t, makePhase(Phase::failed, text));
        return;
    }
    startPlacing(*t);
}

}  // namespace pelix
