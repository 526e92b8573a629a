#pragma once

#include <array>
#include <cstdint>

namespace pelix {

// The receive window of one session's packet counters: refuses counter 0, counters already
// accepted, and counters so far below the highest accepted one that their bit has left the ring.
// Counters above the highest are always fresh, however far ahead.
//
// The ring holds 65,536 bits in 1,024 words of 64; counter c is bit c mod 64 of the word in slot
// (c / 64) mod 1,024. The age limit is counted in whole words: up to 65,472 below `highest` is
// always judged by its bit, 65,536 or more below never is.
//
// A plain value without locking: its owner (the engine queue) is its only user. Fixed size, no
// allocation per packet.
struct ReplayWindow {
    static constexpr uint64_t kWords = 1024;

    uint64_t highest = 0;  // the largest counter accepted; 0 before the first
    std::array<uint64_t, kWords> bits{};

    // Whether a packet with this counter may still be accepted. Changes nothing.
    bool isFresh(uint64_t c) const;
    // Whether this counter was accepted before and is still judged by its bit (a second copy of
    // a packet, not one too old to tell). Changes nothing.
    bool isRepeat(uint64_t c) const;

    // Records c as accepted. Callers mark only a counter that isFresh accepted and whose packet
    // opened; a counter that isFresh refuses as 0 or too old is ignored, so that it can never set
    // a bit that now belongs to a newer word.
    void mark(uint64_t c);
};

}  // namespace pelix
