// The data plane of a transfer: numbered 1100-byte chunks in FILE_DATA datagrams, paced by a token
// bucket fed by the RateController, with a ring of 8192 slots in flight, loss detection by time,
// retransmission time-outs with back-off, and FILE_ACKs with a cumulative sequence, the latest
// arrival and up to eight selective ranges.
#include "core/support/log.h"
#include "core/support/output_lines.h"
#include "transfer/hub_core.h"

#include <algorithm>
#include <cstdio>

namespace pelix {

namespace {

constexpr double kChargePerDatagram = 1160;
constexpr size_t kBatch = 64;
// Acknowledged chunk buffers are kept for reuse, as many as the ring holds (what a full window
// had in use anyway): freeing some only to allocate them again at the next swing of the window
// shrinks and regrows the heap, and touching fresh pages costs more than sending the chunk.
constexpr size_t kSpareChunks = OutgoingTransfer::kRing;

}  // namespace

// MARK: Sender window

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
    if (seqOf.empty() || seqOf[s] != seq || acked[s]) return false;
    acked[s] = 1;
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
    const uint64_t allowance = cc.minRtt == RateController::kNone ? 1000 : std::max<uint64_t>(4000, cc.minRtt) / 4;
    int lost = 0;
    while (logHead < sendLog.size()) {
        const Sent entry = sendLog[logHead];
        const size_t s = slot(entry.seq);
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

// MARK: Receiver ranges

void IncomingTransfer::insertRange(uint32_t seq) {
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
    if (!ranges.empty() && ranges.front().start < cum) ranges.front().start = cum;
}

// MARK: Sending

void HubCore::startSending(OutgoingTransfer& t, uint64_t now) {
    if (!t.manifest) return;
    t.reader = std::make_unique<SourceReader>(t.manifest->files);
    t.startWindow(link_->path(), now);
    t.phase = OutgoingTransfer::Phase::sending;
    t.phaseSince = this->now();
    t.info.phase = Phase{Phase::transferring, {}};
    t.info.startedAt = std::chrono::system_clock::now();
    Log::info("Bắt đầu gửi «" + t.info.title + "»: " + std::to_string(t.manifest->files.size()) + " tệp, " +
              formatBytes(t.manifest->totalBytes) + ", " + std::to_string(t.chunkCount) + " mảnh");
    publish(t, true);
    if (t.chunkCount == 0) finishSending(t, now);
}

void HubCore::failSending(OutgoingTransfer& t, const std::string& text) {
    sendCancel(t.id, true, text, true);
    endOutgoing(t, Phase{Phase::failed, text});
}

void HubCore::pump(OutgoingTransfer& t, uint64_t now) {
    if (!link_->canSeal() || !t.reader) return;
    auto path = link_->path();
    t.cc.setPath(!path || path->isRelay());

    const uint64_t timeout = t.cc.rto() << std::min(t.backoff, 4);
    if (t.base < t.next && now > t.lastProgress && now - t.lastProgress > timeout && now > t.lastRto &&
        now - t.lastRto > timeout) {
        t.lastRto = now;
        ++t.backoff;
        ++t.timeouts;
        t.rttValidFrom = t.next;
        t.markLost(t.base);
        t.cc.onTimeout(now);
        if (t.backoff >= 3) {
            Log::info("Truyền tệp: " + std::to_string(t.backoff) + " lần không có xác nhận, chờ mạng…");
        }
    }
    t.cc.ivLost += t.detectLosses();
    t.cc.tick(now);

    if (now > t.lastPump) t.tokens += static_cast<double>(now - t.lastPump) / 1e6 * t.cc.rate;
    t.tokens = std::min(t.tokens, std::max(4640.0, 0.006 * t.cc.rate));
    t.lastPump = now;
    const uint32_t window = static_cast<uint32_t>(t.cc.window());
    const double loss = FileTuning::testLoss();

    // The batch's plaintexts are written over those of the last one: no allocation per datagram.
    if (sendBatch_.size() < kBatch) sendBatch_.resize(kBatch);
    size_t batched = 0;
    auto flush = [&] {
        if (batched > 0) link_->sendDatagrams(std::span(sendBatch_.data(), batched));
        batched = 0;
    };
    while (t.tokens >= kChargePerDatagram) {
        uint32_t seq;
        if (auto lost = t.popLost()) {
            seq = *lost;
            size_t s = OutgoingTransfer::slot(seq);
            ++t.retx[s];
            ++t.retransmits;
        } else if (t.next < t.chunkCount && t.next - t.base < window) {
            Bytes chunk;
            if (!t.spare.empty()) {
                chunk = std::move(t.spare.back());
                t.spare.pop_back();
            }
            try {
                t.reader->next(FileMessage::chunkSize, chunk);
            } catch (const std::exception& e) {
                flush();
                failSending(t, e.what());
                return;
            }
            if (chunk.empty()) {
                flush();
                failSending(t, "Tệp nguồn đã đổi trong lúc gửi.");
                return;
            }
            seq = t.next;
            size_t s = OutgoingTransfer::slot(seq);
            t.seqOf[s] = seq;
            t.acked[s] = 0;
            t.retx[s] = 0;
            t.payload[s] = std::move(chunk);
            ++t.next;
        } else {
            break;
        }
        size_t s = OutgoingTransfer::slot(seq);
        t.sentAt[s] = now;
        t.lostMark[s] = 0;
        t.sendLog.push_back({seq, now});
        t.tokens -= kChargePerDatagram;
        t.cc.ivSent += static_cast<int64_t>(t.payload[s].size());
        ++t.cc.ivPackets;
        if (loss > 0 && std::uniform_real_distribution<double>(0, 1)(lossRandom_) < loss) continue;
        fileDataPacket(t.id, seq, t.payload[s], sendBatch_[batched++]);
        if (batched == kBatch) flush();
    }
    flush();

    if (now > t.lastDebug && now - t.lastDebug >= 1'000'000) {
        t.lastDebug = now;
        if (Log::verbose) {
            char id[16];
            std::snprintf(id, sizeof id, "%08x", t.id);
            const uint64_t base = t.cc.baseRtt();
            Log::debug("Tệp #" + std::string(id) + ": " + formatFixed(t.cc.rate / 1e6, 1) + " MB/s" +
                       (t.cc.slowStart ? " (khởi động)" : "") + " · RTT " + formatFixed(t.cc.srtt / 1000, 1) +
                       " ms (nền " + formatFixed(base == RateController::kNone ? 0 : base / 1000.0, 1) +
                       ", hàng đợi " + formatFixed(t.cc.lastQueueDelay / 1000.0, 1) + ") · cửa sổ " +
                       std::to_string(t.next - t.base) + "/" + std::to_string(window) + " · gửi lại " +
                       std::to_string(t.retransmits) + " · hết giờ " + std::to_string(t.timeouts) +
                       " · giảm vì mất " + std::to_string(t.cc.lossCuts) + " / trễ " + std::to_string(t.cc.delayCuts));
        }
    }
    if (t.base >= t.chunkCount) finishSending(t, now);
}

void HubCore::onAck(ByteReader& r, uint64_t now) {
    const FileAck ack = FileAck::decode(r);
    OutgoingTransfer* tp = findOutgoing(ack.id);
    if (!tp || tp->phase != OutgoingTransfer::Phase::sending || tp->seqOf.empty()) return;
    OutgoingTransfer& t = *tp;
    bool progress = false;
    for (uint32_t s = t.base, end = std::min(t.next, ack.cumulative); s < end; ++s) progress |= t.markAcked(s);
    for (const FileAck::Range& range : ack.ranges) {
        // 64-bit: start + length must not wrap past the top of the sequence space.
        const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(range.start) + range.length, t.next);
        for (uint64_t s = std::max(range.start, t.base); s < end; ++s) progress |= t.markAcked(static_cast<uint32_t>(s));
    }
    if (ack.latest < t.next) {
        size_t s = OutgoingTransfer::slot(ack.latest);
        if (t.seqOf[s] == ack.latest && t.retx[s] == 0 && ack.latest >= t.rttValidFrom) {
            const uint64_t sent = t.sentAt[s] + static_cast<uint64_t>(ack.delay) * 10;
            if (now > sent) t.cc.onRtt(now - sent, now);
        }
    }
    while (t.base < t.next && t.acked[OutgoingTransfer::slot(t.base)]) {
        Bytes& done = t.payload[OutgoingTransfer::slot(t.base)];
        if (t.spare.size() < kSpareChunks) t.spare.push_back(std::move(done));
        done = Bytes();
        ++t.base;
    }
    if (progress) {
        t.lastProgress = now;
        t.backoff = 0;
    }
    t.cc.ivLost += t.detectLosses();
}

// MARK: Receiving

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

void HubCore::onData(IncomingTransfer& t, uint32_t seq, ByteView chunk, uint64_t now) {
    if (t.phase != IncomingTransfer::Phase::receiving && t.phase != IncomingTransfer::Phase::awaitingDone) return;
    if (seq >= t.chunkCount) return;
    // 64-bit: seq × 1100 passes 2^32 in streams above 4 GB.
    const uint64_t offset = static_cast<uint64_t>(seq) * FileMessage::chunkSize;
    const uint64_t expected = seq + 1 < t.chunkCount ? FileMessage::chunkSize : t.total - offset;
    if (chunk.size() != expected) return;
    t.lastData = now;
    bool ackNow = false;
    if (seq < t.cum || t.ooo.count(seq)) {
        ackNow = true;
    } else if (static_cast<uint64_t>(seq) >= static_cast<uint64_t>(t.cum) + 8192) {
        return;
    } else if (seq == t.cum) {
        const bool hadParked = !t.ooo.empty();
        try {
            t.store->append(chunk);
            ++t.cum;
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
            t.trimRanges();
            ackNow = true;
        }
    } else {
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
        const auto& range = t.ranges[t.ranges.size() - 1 - i];
        ack.ranges.push_back({range.start, static_cast<uint16_t>(std::min<uint32_t>(range.end - range.start, 0xFFFF))});
    }
    t.unacked = 0;
    t.firstUnackedAt = 0;
    if (holdAcks_) {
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
        if (ackPackets_.size() < heldAcks_.size()) ackPackets_.resize(heldAcks_.size());
        for (size_t i = 0; i < heldAcks_.size(); ++i) {
            HeldAck& held = heldAcks_[i];
            held.ack.delay = ackDelay(held.latestAt, at);
            ackPackets_[i] = held.ack.encode();
        }
        link_->sendDatagrams(std::span(ackPackets_.data(), heldAcks_.size()));
    }
    heldAcks_.clear();
}

}  // namespace pelix
