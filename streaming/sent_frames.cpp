/*
 * Keeps the packets of the latest frames under a lock and picks from them what loss reports ask
 * for. Each report entry is looked up separately, so a frame may be dropped between two entries.
 */
#include "streaming/sent_frames.h"

#include <algorithm>
#include <set>
#include <utility>

namespace pelix {

void SentFrames::store(uint32_t frameId, Packets packets) {
    std::lock_guard guard(lock_);
    frames_[frameId] = std::move(packets);
    // One entry per store, not per id: after storing 7, 8, 7, the first 7 to leave finds another
    // behind it.
    order_.push_back(frameId);
    while (order_.size() > kCapacity) {
        uint32_t oldest = order_.front();
        order_.pop_front();
        // A wrapped id stored twice stays under its newer entry.
        if (std::find(order_.begin(), order_.end(), oldest) == order_.end()) frames_.erase(oldest);
    }
}

SentFrames::Packets SentFrames::find(uint32_t frameId) const {
    std::lock_guard guard(lock_);
    auto it = frames_.find(frameId);
    return it == frames_.end() ? nullptr : it->second;
}

Resends collectResends(const std::vector<NackEntry>& entries, const SentFrames& sent,
                       const std::function<bool(size_t bytes)>& budget) {
    Resends out;
    std::set<std::pair<uint32_t, uint16_t>> seen;
    bool budgetLeft = true;
    for (const NackEntry& entry : entries) {
        SentFrames::Packets packets = sent.find(entry.frameId);
        // A frame no longer kept cannot be repaired by resending, but the other entries are still
        // served.
        if (!packets) {
            out.keyFrameNeeded = true;
            continue;
        }
        auto add = [&](size_t index) {
            if (!budgetLeft || index >= packets->size()) return;
            // Overlapping entries send a packet once, and a repeat is dropped before it can use up
            // budget.
            if (!seen.emplace(entry.frameId, static_cast<uint16_t>(index)).second) return;
            const Bytes& packet = (*packets)[index];
            if (!budget(packet.size())) {
                // After one refusal the budget is not asked again, even for smaller packets; later
                // entries can still set keyFrameNeeded.
                budgetLeft = false;
                return;
            }
            out.packets.push_back(packet);
        };
        if (entry.wholeFrame) {
            for (size_t i = 0; i < packets->size(); ++i) add(i);
        } else {
            for (uint16_t index : entry.indexes) add(index);
        }
    }
    return out;
}

}  // namespace pelix
