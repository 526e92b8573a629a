#include "core/crypto/replay_window.h"

namespace pelix {
namespace {

bool leftRing(uint64_t highest, uint64_t c) { return highest / 64 >= c / 64 + ReplayWindow::kWords; }

}  // namespace

bool ReplayWindow::isFresh(uint64_t c) const {
    if (c == 0) return false;
    if (c > highest) return true;
    if (leftRing(highest, c)) return false;
    return (bits[(c / 64) % kWords] & (uint64_t(1) << (c % 64))) == 0;
}

bool ReplayWindow::isRepeat(uint64_t c) const {
    if (c == 0 || c > highest || leftRing(highest, c)) return false;
    return (bits[(c / 64) % kWords] & (uint64_t(1) << (c % 64))) != 0;
}

void ReplayWindow::mark(uint64_t c) {
    if (c == 0) return;
    if (c > highest) {
        const uint64_t hw = highest / 64;
        const uint64_t cw = c / 64;
        if (cw - hw >= kWords) {
            bits.fill(0);
        } else {
            // The slots of the words between the old and the new highest are reused for the new
            // counters: clear what older words left in them.
            for (uint64_t w = hw + 1; w <= cw; ++w) bits[w % kWords] = 0;
        }
        highest = c;
    } else if (leftRing(highest, c)) {
        return;
    }
    bits[(c / 64) % kWords] |= uint64_t(1) << (c % 64);
}

}  // namespace pelix
