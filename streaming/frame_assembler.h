#pragma once

#include "core/support/byte_codec.h"
#include "streaming/video_messages.h"

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace pelix {

// The viewer's reassembly of video frames from their fragments. Collects the fragments of each
// frame, hands complete frames on strictly in frame-id order, says which fragments and frames to
// ask for again, and gives up on a stalled stream by going back to waiting for a key frame (its
// state at creation). It does no I/O: the viewer client feeds it fragments, asks it every 4 ms
// for the loss list, and hears of frames and give-ups through two callbacks. Every rule takes the
// time (and the round trip) as arguments.
//
// Lives on the engine queue with its viewer client; no lock. Frame ids compare as plain unsigned
// 32-bit numbers. What it holds is bounded by what arrived, not by what fragments announce: a
// partial frame keeps only the fragments received, at most kMaxPartials partial frames and
// kMaxPartialBytes of them are kept, and fragments beyond that are dropped (the give-up then
// recovers with a key frame), except those of frame next, for which the latest frames held make
// room. A loss check visits at most kMaxVisited frame ids.
class FrameAssembler {
public:
    static constexpr uint64_t kMinLossWait = 6'000;
    static constexpr size_t kMaxListFrames = 6;
    static constexpr size_t kMaxListIndexes = 400;
    static constexpr int kMaxReports = 10;
    static constexpr uint64_t kTailWait = 4'000;
    static constexpr uint64_t kMinGiveUp = 120'000;
    static constexpr size_t kMaxPartials = 64;
    // Above the largest frame the host sends, so that every frame it sends can complete.
    static constexpr size_t kMaxPartialBytes = 96'000'000;
    // What one held fragment is charged besides its bytes (its record and allocation).
    static constexpr size_t kFragmentOverhead = 64;
    static constexpr uint32_t kMaxVisited = 4'096;

    // A complete frame: the joined blob, when its first fragment arrived, and when it completed.
    using FrameHandler = std::function<void(Bytes blob, uint64_t firstAt, uint64_t completeAt)>;

    FrameHandler onFrame;
    std::function<void()> onGiveUp;

    // One received fragment at `now`. May call onFrame before it returns.
    void add(uint32_t fid, int idx, int count, bool isKey, ByteView chunk, uint64_t now);
    // The frames and fragments to ask for again at `now` with the round trip `rtt` (µs), lowest
    // frame first. May call onGiveUp before it returns.
    std::vector<NackEntry> checkLoss(uint64_t now, uint64_t rtt);
    // Drops every partial frame and waits for a key frame again (a frame that did not decode).
    void waitForKeyframe();

    bool waitingForKeyframe() const { return waitingForKeyframe_; }
    uint32_t next() const { return next_; }
    uint32_t maxSeen() const { return maxSeen_; }
    size_t partialCount() const { return partials_.size(); }
    size_t partialBytes() const { return partialBytes_; }
    // Counts the starts of a stream at a key frame (also a skip ahead to one). A frame handed on
    // belongs to the generation current when onFrame runs.
    uint64_t generation() const { return generation_; }

    static uint64_t lossWait(uint64_t rtt);
    static uint64_t giveUpTime(uint64_t rtt);

private:
    struct Fragment {
        uint16_t index;
        Bytes chunk;
    };
    // A frame of which fragments have arrived. Keeps the fragments in arrival order and a bitmap
    // of the indexes held, grown only as far as the highest index that arrived.
    struct Partial {
        int count = 0;
        std::vector<Fragment> frags;
        std::vector<uint64_t> have;
        int got = 0;
        int highest = -1;
        size_t cost = 0;
        uint64_t firstAt = 0;
        uint64_t lastAt = 0;
        uint64_t nackAt = 0;
        int nacks = 0;

        bool holds(int idx) const { return test(have, idx); }
    };

    static bool test(const std::vector<uint64_t>& bits, int idx) {
        const size_t word = static_cast<size_t>(idx) / 64;
        return word < bits.size() && (bits[word] >> (idx % 64) & 1);
    }
    static void set(std::vector<uint64_t>& bits, int idx) {
        const size_t word = static_cast<size_t>(idx) / 64;
        if (word >= bits.size()) bits.resize(word + 1, 0);
        bits[word] |= uint64_t(1) << (idx % 64);
    }

    void drain(uint64_t now);
    // Keeps only frames at or above `fid`.
    void dropBelow(uint32_t fid);
    // Drops the partial frame with the highest id unless that is frame next; false when none is.
    bool dropHighest();
    void clearPartials();
    // The missing indexes of a partial frame, at most `budget` of them.
    static std::vector<uint16_t> missing(const Partial& p, bool tailOpen, size_t budget);

    std::map<uint32_t, Partial> partials_;
    std::map<uint32_t, uint64_t> wholeNackAt_;
    bool waitingForKeyframe_ = true;
    uint32_t next_ = 0;
    uint32_t maxSeen_ = 0;
    uint64_t lastProgress_ = 0;
    size_t partialBytes_ = 0;
    uint64_t generation_ = 0;
};

}  // namespace pelix
