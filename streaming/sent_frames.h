#pragma once

#include "core/support/byte_codec.h"
#include "streaming/video_messages.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace pelix {

// The sealed packets of the newest frames, kept so that a loss report can have them sent again
// exactly as they first left (same packet counters). Storing the 151st frame forgets the oldest.
// Thread-safe: the encoder's thread stores while the engine queue looks frames up.
class SentFrames {
public:
    static constexpr size_t kCapacity = 150;
    using Packets = std::shared_ptr<const std::vector<Bytes>>;

    void store(uint32_t frameId, Packets packets);
    // The packets of a kept frame, or null.
    Packets find(uint32_t frameId) const;

private:
    mutable std::mutex lock_;
    std::unordered_map<uint32_t, Packets> frames_;
    std::deque<uint32_t> order_;
};

// The answer to one NACK: the kept packets asked for, each at most once however often the report
// names it, as long as `budget` grants their bytes; and whether a frame was no longer kept, which
// only a key frame can make up for.
struct Resends {
    std::vector<Bytes> packets;
    bool keyFrameNeeded = false;
};
Resends collectResends(const std::vector<NackEntry>& entries, const SentFrames& sent,
                       const std::function<bool(size_t bytes)>& budget);

}  // namespace pelix
