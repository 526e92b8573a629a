// The transfer records' own bookkeeping: the sender's ring of chunks in flight with its loss marks,
// and the receiver's selective ranges past its cumulative point.
#include "transfer/transfer_records.h"

#include <algorithm>

namespace pelix {

// Resets the ring and both queues for a new data phase. 0xFFFFFFFF in seqOf marks a slot without a
// chunk. Having no path counts as relayed, which gives the lowest start rate.
void OutgoingTransfer::startWindow(std::optional<PeerPath> path, uint64_t now) {
    seqOf.assign(kRing, 0xFFFFFFFF);
    sentAt.assign(kRing, 0);
    acked.assign(kRing, 0);
    retx.assign(kRing, 0);
    lostMark.assign(kRing, 0);
    payload.assign(kRing, Bytes());
    spare.clear();
    sendLog.clear();
    logHead = 0;
    lostQueue.clear();
    lostHead = 0;
    const bool relayed = !path || path->isRelay();
    cc = RateController::forPath(relayed, relayed ? std::nullopt : std::optional<uint32_t>(path->endpoint().ip));
    lastProgress = lastPump = now;
}

void OutgoingTransfer::releaseWindow() {
    seqOf = {};
    sentAt = {};
    acked = {};
    retx = {};
    lostMark = {};
    payload = {};
    spare = {};
    sendLog = {};
    lostQueue = {};
    logHead = lostHead = 0;
    reader.reset();
}

bool OutgoingTransfer::markAcked(uint32_t seq) {
    size_t s = slot(seq);
    // Sequences 8192 apart share a slot, 1 and 8193 for instance, so the slot must still hold this
    // very sequence. A repeated acknowledgement returns false and its bytes are not counted twice.
    if (seqOf.empty() || seqOf[s] != seq || acked[s]) return false;
    acked[s] = 1;
    // The send time of the latest-sent chunk known to have arrived, not its arrival time;
    // detectLosses measures against it.
    deliveredAt = std::max(deliveredAt, sentAt[s]);
    ackedBytes += payload[s].size();
    return true;
}

void OutgoingTransfer::markLost(uint32_t seq) {
    size_t s = slot(seq);
    if (seqOf.empty() || seqOf[s] != seq || acked[s] || lostMark[s]) return;
    lostMark[s] = 1;
    lostQueue.push_back(seq);
}

std::optional<uint32_t> OutgoingTransfer::popLost() {
    while (lostHead < lostQueue.size()) {
        uint32_t seq = lostQueue[lostHead++];
        // Entries go stale while queued: base may have passed the chunk, or it was acknowledged.
        // The mark stays set on return, so markLost will not queue the chunk again until it is
        // cleared.
        if (seq < base) continue;
        size_t s = slot(seq);
        if (seqOf[s] == seq && !acked[s] && lostMark[s]) return seq;
    }
    lostQueue.clear();
    lostHead = 0;
    return std::nullopt;
}

int OutgoingTransfer::detectLosses() {
    if (seqOf.empty()) return 0;
    // A quarter of the smallest round trip, at least 1000 µs, is left for reordering. With 40,000
    // µs the allowance is 10,000: a chunk sent at 100,000 is lost once one sent after 110,000 has
    // arrived.
    const uint64_t allowance = cc.minRtt == RateController::kNone ? 1000 : std::max<uint64_t>(4000, cc.minRtt) / 4;
    int lost = 0;
    while (logHead < sendLog.size()) {
        const Sent entry = sendLog[logHead];
        const size_t s = slot(entry.seq);
        // A differing send time means this entry no longer describes the chunk's latest sending.
        if (entry.seq < base || seqOf[s] != entry.seq || acked[s] || sentAt[s] != entry.at || lostMark[s]) {
            ++logHead;
            continue;
        }
        if (entry.at + allowance >= deliveredAt) break;
        markLost(entry.seq);
        ++lost;
        ++logHead;
    }
    if (logHead > 16'384 && logHead * 2 > sendLog.size()) {
        sendLog.erase(sendLog.begin(), sendLog.begin() + static_cast<long>(logHead));
        logHead = 0;
    }
    return lost;
}

void IncomingTransfer::insertRange(uint32_t seq) {
    // Ranges are half-open, sorted and never touch. With [5,7) and [8,10), inserting 7 closes the
    // gap and leaves [5,10).
    auto it = std::upper_bound(ranges.begin(), ranges.end(), seq,
                               [](uint32_t value, const Range& r) { return value < r.start; });
    size_t lo = static_cast<size_t>(it - ranges.begin());
    if (lo > 0 && seq < ranges[lo - 1].end) return;
    const bool left = lo > 0 && ranges[lo - 1].end == seq;
    const bool right = lo < ranges.size() && ranges[lo].start == seq + 1;
    if (left && right) {
        ranges[lo - 1].end = ranges[lo].end;
        ranges.erase(ranges.begin() + static_cast<long>(lo));
    } else if (left) {
        ranges[lo - 1].end = seq + 1;
    } else if (right) {
        ranges[lo].start = seq;
    } else {
        ranges.insert(ranges.begin() + static_cast<long>(lo), Range{seq, seq + 1});
    }
}

void IncomingTransfer::trimRanges() {
    size_t drop = 0;
    while (drop < ranges.size() && ranges[drop].end <= cum) ++drop;
    ranges.erase(ranges.begin(), ranges.begin() + static_cast<long>(drop));
    // With cum at 8, [3,6) is dropped above and [7,12) becomes [8,12) here.
    if (!ranges.empty() && ranges.front().start < cum) ranges.front().start = cum;
}

}  // namespace pelix
