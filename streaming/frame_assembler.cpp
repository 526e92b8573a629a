/*
 * Rebuilds video frames from fragments and delivers them in id order. add files a fragment under
 * its frame, and drain then hands on frame next_ and any complete frames directly after it.
 * checkLoss walks from next_ to maxSeen_ to list what is missing, and falls back to waiting for a
 * key frame when progress stops for too long. partialBytes_ must stay equal to the summed cost of
 * the frames in partials_, so code that removes a frame also subtracts its cost.
 */
#include "streaming/frame_assembler.h"

#include "core/support/log.h"

#include <algorithm>

namespace pelix {

// A round trip plus a quarter: 40,000 µs gives 50,000, while anything below 4,800 gets the 6,000
// floor.
uint64_t FrameAssembler::lossWait(uint64_t rtt) { return std::max(kMinLossWait, rtt + rtt / 4); }

uint64_t FrameAssembler::giveUpTime(uint64_t rtt) {
    // The round trip comes from the session's smoothing and stays far below overflow; cap it anyway.
    const uint64_t capped = std::min<uint64_t>(rtt, uint64_t(1) << 60);
    // A round trip of 40,000 µs gives 220,000; the floor decides below 15,000.
    return std::max(kMinGiveUp, 4 * capped + 60'000);
}

void FrameAssembler::add(uint32_t fid, int idx, int count, bool isKey, ByteView chunk, uint64_t now) {
    if (count <= 0 || idx < 0 || idx >= count || chunk.empty()) return;

    if (waitingForKeyframe_) {
        if (!isKey) return;
        waitingForKeyframe_ = false;
        next_ = maxSeen_ = fid;
        dropBelow(fid);
        wholeNackAt_.clear();
        lastProgress_ = now;
        ++generation_;
    } else if (isKey && fid > next_) {
        // A later key frame makes the unfinished frames before it unnecessary, so the stream jumps
        // to it unless frame next_ is already complete.
        auto current = partials_.find(next_);
        const bool nextComplete = current != partials_.end() && current->second.got == current->second.count;
        if (!nextComplete) {
            next_ = fid;
            dropBelow(fid);
            std::erase_if(wholeNackAt_, [fid](const auto& entry) { return entry.first < fid; });
            lastProgress_ = now;
            ++generation_;
        }
    }
    // Late fragments of frames already delivered or skipped end here.
    if (fid < next_) return;

    auto it = partials_.find(fid);
    if (it == partials_.end()) {
        if (partials_.size() >= kMaxPartials) {
            // Frame next is the one every later frame waits for: it always finds room, at the cost
            // of the latest frame held (asked for again once it is due).
            if (fid != next_) return;
            dropHighest();
        }
        it = partials_.emplace(fid, Partial{}).first;
        it->second.count = count;
        it->second.firstAt = now;
    } else if (it->second.count != count) {
        // The first fragment stored for a frame fixes its count; one that disagrees is ignored.
        return;
    }
    Partial& p = it->second;

    bool fresh = false;
    if (!p.holds(idx)) {
        const size_t word = static_cast<size_t>(idx) / 64;
        // Charges the bitmap's growth too: index 130 in an empty bitmap needs three words, so 24
        // bytes.
        const size_t grow = word >= p.have.size() ? (word + 1 - p.have.size()) * sizeof(uint64_t) : 0;
        const size_t cost = chunk.size() + kFragmentOverhead + grow;
        if (fid == next_) {
            // Evicts from the highest id down until the fragment fits or only frame next_ is left.
            // Erasing other map entries keeps p and it valid.
            while (partialBytes_ + cost > kMaxPartialBytes && dropHighest()) {
            }
        }
        if (partialBytes_ + cost > kMaxPartialBytes) {
            // Out of room: nothing is stored. A frame that started here and holds nothing yet
            // must not stay behind.
            if (p.got == 0) partials_.erase(it);
            return;
        }
        set(p.have, idx);
        p.frags.push_back({static_cast<uint16_t>(idx), Bytes(chunk.begin(), chunk.end())});
        ++p.got;
        p.highest = std::max(p.highest, idx);
        p.cost += cost;
        partialBytes_ += cost;
        fresh = true;
    }
    // Repeated copies count here as well, so they put off the tail check in checkLoss.
    p.lastAt = now;

    if (fid > maxSeen_) maxSeen_ = fid;
    // Only a fragment not held before is progress: repeated copies of one fragment must not keep
    // a stalled stream from giving up.
    if (fid == next_ && fresh) lastProgress_ = now;
    drain(now);
}

void FrameAssembler::drain(uint64_t now) {
    for (;;) {
        auto it = partials_.find(next_);
        if (it == partials_.end() || it->second.got != it->second.count) return;
        // The frame leaves the map and the counters are updated before onFrame runs. The handler
        // may therefore call waitForKeyframe: the loop looks up next_ afresh and stops when
        // nothing is held.
        Partial p = std::move(it->second);
        partials_.erase(it);
        wholeNackAt_.erase(next_);
        partialBytes_ -= p.cost;

        auto byIndex = [](const Fragment& a, const Fragment& b) { return a.index < b.index; };
        // Fragments are kept in arrival order, so a frame that arrived in order skips the sort.
        if (!std::is_sorted(p.frags.begin(), p.frags.end(), byIndex)) {
            std::sort(p.frags.begin(), p.frags.end(), byIndex);
        }
        size_t size = 0;
        for (const auto& f : p.frags) size += f.chunk.size();
        Bytes blob;
        blob.reserve(size);
        for (const auto& f : p.frags) blob.insert(blob.end(), f.chunk.begin(), f.chunk.end());

        ++next_;
        if (next_ == 0) {
            // The frame ids wrapped: nothing seen so far lies ahead of frame 0.
            maxSeen_ = 0;
            wholeNackAt_.clear();
        }
        lastProgress_ = now;
        if (onFrame) onFrame(std::move(blob), p.firstAt, now);
    }
}

void FrameAssembler::dropBelow(uint32_t fid) {
    for (auto it = partials_.begin(); it != partials_.end() && it->first < fid;) {
        partialBytes_ -= it->second.cost;
        it = partials_.erase(it);
    }
}

bool FrameAssembler::dropHighest() {
    if (partials_.empty() || partials_.rbegin()->first == next_) return false;
    auto highest = std::prev(partials_.end());
    partialBytes_ -= highest->second.cost;
    partials_.erase(highest);
    return true;
}

void FrameAssembler::clearPartials() {
    partials_.clear();
    partialBytes_ = 0;
    wholeNackAt_.clear();
}

// next_ and maxSeen_ keep their values until add sees a key frame, which sets both.
void FrameAssembler::waitForKeyframe() {
    waitingForKeyframe_ = true;
    clearPartials();
}

std::vector<uint16_t> FrameAssembler::missing(const Partial& p, bool tailOpen, size_t budget) {
    std::vector<uint16_t> list;
    // With 10 fragments of which 0, 1, 3 and 6 are held, a closed tail lists 2, 4 and 5; an open
    // one adds 7, 8 and 9.
    const int end = tailOpen ? p.count : p.highest;
    for (int idx = 0; idx < end && list.size() < budget;) {
        const size_t word = static_cast<size_t>(idx) / 64;
        // A full word means 64 held fragments, skipped in one step.
        if (idx % 64 == 0 && word < p.have.size() && p.have[word] == ~uint64_t(0)) {
            idx += 64;
            continue;
        }
        if (idx != p.highest && !p.holds(idx)) list.push_back(static_cast<uint16_t>(idx));
        ++idx;
    }
    return list;
}

std::vector<NackEntry> FrameAssembler::checkLoss(uint64_t now, uint64_t rtt) {
    std::vector<NackEntry> list;
    if (waitingForKeyframe_) return list;

    const uint64_t wait = lossWait(rtt);
    size_t budget = kMaxListIndexes;
    if (maxSeen_ >= next_) {
        uint32_t visited = 0;
        // The 64-bit counter lets the loop end even when maxSeen_ is the largest 32-bit id.
        for (uint64_t i = next_; i <= maxSeen_; ++i) {
            if (list.size() >= kMaxListFrames || budget == 0 || visited++ >= kMaxVisited) break;
            const auto fid = static_cast<uint32_t>(i);
            auto it = partials_.find(fid);
            if (it != partials_.end()) {
                Partial& p = it->second;
                if (p.got == p.count) continue;
                // Zero means never asked for, so the first request goes out without waiting.
                const bool due = p.nackAt == 0 || (now > p.nackAt && now - p.nackAt >= wait);
                if (!due || p.nacks >= kMaxReports) continue;
                // Fragments past the highest one held may still be on their way; they count as
                // lost after a quiet spell or once a later frame has been seen.
                const bool tailOpen = (now > p.lastAt && now - p.lastAt > kTailWait) || fid < maxSeen_;
                auto indexes = missing(p, tailOpen, budget);
                if (indexes.empty()) continue;
                p.nackAt = now;
                ++p.nacks;
                budget -= indexes.size();
                list.push_back({fid, false, std::move(indexes)});
            } else if (fid < maxSeen_) {
                auto asked = wholeNackAt_.find(fid);
                if (asked != wholeNackAt_.end() && !(now > asked->second && now - asked->second >= wait)) continue;
                wholeNackAt_[fid] = now;
                list.push_back({fid, true, {}});
            }
        }
    }

    // Without this test, a stream that is merely idle, with nothing pending, would run into the
    // give-up.
    if (next_ < maxSeen_ || partials_.count(next_)) {
        const uint64_t stall = now > lastProgress_ ? now - lastProgress_ : 0;
        if (stall > giveUpTime(rtt)) {
            Log::warn("Khung #" + std::to_string(next_) + " không về kịp, xin keyframe");
            // Resets before the callback, so onGiveUp already finds the assembler waiting for a
            // key frame.
            waitForKeyframe();
            if (onGiveUp) onGiveUp();
        }
    }
    return list;
}

}  // namespace pelix
