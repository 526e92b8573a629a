// The sending side of a transfer: numbered 1100-byte chunks in FILE_DATA datagrams, paced by a
// token bucket fed by the RateController, with a ring of 8192 slots in flight, loss detection by
// time, retransmission time-outs with back-off, FILE_ACKs read back (a cumulative sequence, the
// latest arrival and up to eight selective ranges), then DONE with the digests and the RESULT.
#include "core/support/log.h"
#include "core/support/output_lines.h"
#include "transfer/hub_core.h"

#include <algorithm>
#include <cstdio>

namespace pelix {

namespace {

// The same charge for every datagram, so a short last chunk costs as many tokens as a full one.
constexpr double kChargePerDatagram = 1160;
// Datagrams handed to the link in one call; pump sends a smaller batch when tokens or chunks run
// out.
constexpr size_t kBatch = 64;
// Acknowledged chunk buffers are kept for reuse, as many as the ring holds (what a full window
// had in use anyway): freeing some only to allocate them again at the next swing of the window
// shrinks and regrows the heap, and touching fresh pages costs more than sending the chunk.
constexpr size_t kSpareChunks = OutgoingTransfer::kRing;

}  // namespace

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
    // Nothing to send means no FILE_ACK will ever move base, so DONE follows at once.
    if (t.chunkCount == 0) finishSending(t, now);
}

void HubCore::failSending(OutgoingTransfer& t, const std::string& text) {
    sendCancel(t.id, true, text, true);
    endOutgoing(t, Phase{Phase::failed, text});
}

// One turn of sending: handles a time-out, marks losses, refills the tokens, then sends lost
// chunks and new ones until tokens, window or data run out. It also finishes the transfer once
// onAck has moved base past the last chunk.
void HubCore::pump(OutgoingTransfer& t, uint64_t now) {
    if (!link_->canSeal() || !t.reader) return;
    auto path = link_->path();
    // With no known path the controller is set as for a relay.
    t.cc.setPath(!path || path->isRelay());

    // Doubles with each time-out in a row, up to 16 times: an rto of 200 ms waits 400 ms after the
    // first, 800 after the second and 3200 from the fourth on.
    const uint64_t timeout = t.cc.rto() << std::min(t.backoff, 4);
    // Needs the full wait both since the last progress and since the last time-out, or each call
    // would count another one. The now > tests keep the unsigned differences from wrapping.
    if (t.base < t.next && now > t.lastProgress && now - t.lastProgress > timeout && now > t.lastRto &&
        now - t.lastRto > timeout) {
        t.lastRto = now;
        ++t.backoff;
        ++t.timeouts;
        // Chunks numbered below this no longer give round-trip samples: after a silence their
        // times would include the outage.
        t.rttValidFrom = t.next;
        // Only the oldest chunk goes out again as a probe; the answer to it shows what else is
        // missing.
        t.markLost(t.base);
        t.cc.onTimeout(now);
        if (t.backoff >= 3) {
            Log::info("Truyền tệp: " + std::to_string(t.backoff) + " lần không có xác nhận, chờ mạng…");
        }
    }
    t.cc.ivLost += t.detectLosses();
    t.cc.tick(now);

    // The rate is in bytes per second and time in µs: 1 ms at 10 MB/s adds 10,000 tokens, enough
    // for eight datagrams.
    if (now > t.lastPump) t.tokens += static_cast<double>(now - t.lastPump) / 1e6 * t.cc.rate;
    // Limits the burst after a pause to 6 ms of the rate, but never below four datagrams (4 × 1160
    // = 4640). At 10 MB/s the cap is 60,000 tokens, or 51 datagrams.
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
        // Lost chunks go before new ones, since the oldest gap holds base back. They spend tokens
        // but skip the window test, being already within it.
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
                // The source is read strictly in order, once; a chunk sent again comes from its
                // slot in the ring, not from the file.
                t.reader->next(FileMessage::chunkSize, chunk);
            } catch (const std::exception& e) {
                // The batch already built goes out before the cancel.
                flush();
                failSending(t, e.what());
                return;
            }
            // Chunks are still owed by the announced total but the source has no more bytes, so it
            // has shrunk since the walk.
            if (chunk.empty()) {
                flush();
                failSending(t, "Tệp nguồn đã đổi trong lúc gửi.");
                return;
            }
            seq = t.next;
            size_t s = OutgoingTransfer::slot(seq);
            // Takes over the slot from an older chunk, so every mark left by that one is reset.
            // seqOf records which number the slot stands for now.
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
        // A simulated loss is dropped only after it has been charged and logged as sent, so the
        // loss detection meets it like a real one.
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

// Marks what the receiver holds, takes a round-trip sample from the latest arrival, then slides
// base over the finished run. It never ends the transfer itself; pump does that on its next turn.
void HubCore::onAck(ByteReader& r, uint64_t now) {
    const FileAck ack = FileAck::decode(r);
    OutgoingTransfer* tp = findOutgoing(ack.id);
    if (tp && tp->phase == OutgoingTransfer::Phase::finishing) {
        // Every chunk is there and the receiver is still at work (verifying, placing).
        if (ack.cumulative >= tp->chunkCount) tp->heardAt = now;
        return;
    }
    if (!tp || tp->phase != OutgoingTransfer::Phase::sending || tp->seqOf.empty()) return;
    OutgoingTransfer& t = *tp;
    bool progress = false;
    // Clamped to next, so an acknowledgement cannot count chunks that were never sent.
    for (uint32_t s = t.base, end = std::min(t.next, ack.cumulative); s < end; ++s) progress |= t.markAcked(s);
    for (const FileAck::Range& range : ack.ranges) {
        // 64-bit: start + length must not wrap past the top of the sequence space.
        const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(range.start) + range.length, t.next);
        for (uint64_t s = std::max(range.start, t.base); s < end; ++s) progress |= t.markAcked(static_cast<uint32_t>(s));
    }
    if (ack.latest < t.next) {
        size_t s = OutgoingTransfer::slot(ack.latest);
        // A chunk sent twice cannot tell which copy was answered, so only those sent once are
        // measured, and only while the slot still belongs to that number.
        if (t.seqOf[s] == ack.latest && t.retx[s] == 0 && ack.latest >= t.rttValidFrom) {
            // Takes out the time the receiver sat on the chunk: sent at 1,000,000 µs with a delay
            // of 25, an answer at 1,040,250 gives 40,000 µs.
            const uint64_t sent = t.sentAt[s] + static_cast<uint64_t>(ack.delay) * 10;
            if (now > sent) t.cc.onRtt(now - sent, now);
        }
    }
    // Stops at the first gap: with base at 10 and 10, 11 and 13 acknowledged, base becomes 12 and
    // chunk 13 keeps its buffer.
    while (t.base < t.next && t.acked[OutgoingTransfer::slot(t.base)]) {
        Bytes& done = t.payload[OutgoingTransfer::slot(t.base)];
        if (t.spare.size() < kSpareChunks) t.spare.push_back(std::move(done));
        done = Bytes();
        ++t.base;
    }
    // Only news counts as progress. Repeated acknowledgements leave the time-out running, or a
    // stuck chunk might never be sent again.
    if (progress) {
        t.lastProgress = now;
        t.backoff = 0;
    }
    t.cc.ivLost += t.detectLosses();
}

void HubCore::finishSending(OutgoingTransfer& t, uint64_t now) {
    // Lets DONE be started once, whichever caller comes first.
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
    // There must be one digest per file, since the receiver compares them by position.
    if (!t.manifest || digests.size() != files) {
        std::string text = "Đọc tệp không đủ (" + std::to_string(digests.size()) + "/" + std::to_string(files) + ").";
        sendCancel(t.id, true, text, true);
        endOutgoing(t, makePhase(Phase::failed, text));
        return;
    }
    t.doneData = doneBody(t.id, digests);
    // Safe to free now that every chunk is acknowledged; in the finishing phase onAck looks at
    // chunkCount alone.
    t.releaseWindow();
    t.phase = OutgoingTransfer::Phase::finishing;
    t.phaseSince = now;
    t.info.phase = makePhase(Phase::verifying);
    t.info.doneBytes = t.info.totalBytes;
    t.lastControl = now;
    link_->sendReliable(FileMessage::done, t.doneData);
    publish(t, true);
}

void HubCore::onResult(ByteReader& r) {
    const uint32_t id = r.u32();
    const uint8_t verdict = r.u8();
    const uint16_t count = r.u16();
    OutgoingTransfer* t = findOutgoing(id);
    if (!t || t->phase != OutgoingTransfer::Phase::finishing) return;
    std::vector<std::string> names;
    // Reads names as a two-byte length and the bytes. A list cut short ends the loop, and the
    // names read so far are kept.
    for (uint16_t i = 0; i < count; ++i) {
        if (r.remaining() < 2) break;
        uint16_t length = r.u16();
        auto bytes = r.bytes(length);
        if (!bytes) break;
        names.push_back(FileNames::cleanText(std::string(bytes->begin(), bytes->end()), 255));
    }
    if (verdict != 0) {
        // The reason follows the names in the body, so it can be read only after the loop above.
        std::string text = decodeText(r, 200);
        endOutgoing(*t, makePhase(Phase::failed, text.empty() ? "Máy kia không lưu được tệp." : text));
        return;
    }
    t->info.remoteNames = names;
    // The wall clock can be set back during a transfer; the floor of 1 ms keeps the division below
    // from meeting zero or a negative time.
    double elapsed = std::max(
        0.001, std::chrono::duration<double>(std::chrono::system_clock::now() - t->info.startedAt).count());
    // A point whatever the user's locale, which Qt gives the C library.
    const double mbps = static_cast<double>(t->info.totalBytes) / elapsed / 1e6;
    Log::info("Đã gửi xong «" + t->info.title + "», máy kia đã kiểm SHA-256 · " + formatFixed(mbps, 1) +
              " MB/s · gửi lại " + std::to_string(t->retransmits) + " mảnh · hết giờ " + std::to_string(t->timeouts) +
              " · giảm tốc vì mất gói " + std::to_string(t->cc.lossCuts) + " / vì trễ " + std::to_string(t->cc.delayCuts));
    endOutgoing(*t, makePhase(Phase::done));
}

}  // namespace pelix
