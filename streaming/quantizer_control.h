#pragma once

#include <cstdint>
#include <deque>
#include <optional>

namespace pelix {

// Picks the quantiser of every frame of the software H.264 session so that its output follows an
// average bitrate and, when asked, the data-rate limit: at most bitrate/16 bytes in any quarter
// second.
//
// Why not x264's own rate control: every mode of it but constant quantisers analyses a half-size
// copy of each picture first. At 1920×1080 that analysis is about 3 ms of serial work per frame,
// as long as the whole rest of the encode on six cores. The session runs x264 at a constant
// quantiser and forces this class's choice on each picture instead.
//
// The model: the next frame is like the latest frame of its kind (key or not), and its size halves
// for every kStepsPerHalving steps of quantiser. Real content lies on both sides of that (text,
// whose bits go mostly to motion, halves over about 18 steps, noise over 6), so a correction is
// at most 1.33 times what was needed and the choice settles within a few frames without
// swinging. The step count is not learned from consecutive frames: on a scrolling page one frame
// takes a hundred times the bits of the next at the same quantiser, and a learned count follows
// that instead of the quantiser. Lowering the quantiser is limited to kMaxDrop steps a frame,
// because a frame of a still screen says nothing about the next change.
//
// Time is presentation time. A frame is allowed the bitrate times the interval since the previous
// one (at most a quarter second). What frames spend beyond their allowance is paid back over the
// next half second; what stays unspent is kept for at most a quarter second, so a still screen
// does not save up a burst. Content that the coarsest quantiser cannot bring down to the bitrate
// runs up a debt of at most half a second, so that it does not starve the picture for long after.
// With the limit, no frame's target goes beyond what the quarter second ending with it has left.
//
// Never below kMinQp: text is then near 50 dB, and finer quantisers cost bits and encoding time
// for nothing a viewer can see. Not thread-safe: it lives with its session on the capture queue.
class QuantizerControl {
public:
    static constexpr int kMinQp = 18;
    // Beyond H.264's 51, x264 emulates coarser steps for 8-bit pictures, up to 69; past 63 it
    // drops whole blocks of a changed picture, which then falls apart rather than coarsens.
    static constexpr int kMaxQp = 63;
    static constexpr double kStepsPerHalving = 8;
    static constexpr int kMaxDrop = 4;

    // `pixels`: the picture's area, for the first estimate of a key frame's size.
    explicit QuantizerControl(int64_t pixels);

    // Takes effect with the next frame.
    void setTarget(int64_t bitsPerSecond, bool limit);

    // The quantiser for the next frame, which comes `seconds` after the previous one.
    int choose(double seconds, bool key);
    // The size of a frame that left the encoder, the quantiser it was encoded at and whether it
    // became a key frame. Frames leave in submission order, not always before the next choice.
    void spent(int64_t bytes, int qp, bool key);

private:
    // A frame that was encoded: its quantiser and log2 of its bits.
    struct Sample {
        int qp;
        double log2Bits;
    };

    double bitrate_ = 1;
    bool limit_ = true;
    Sample key_;
    std::optional<Sample> inter_;
    // Bits sent beyond the average's allowance (negative: unspent allowance).
    double debt_ = 0;
    // Presentation time since the first frame, and the frames of the limit's window.
    struct Sent {
        double time;
        double bits;
    };
    double clock_ = 0;
    std::deque<Sent> window_;
    double windowBits_ = 0;
};

}  // namespace pelix
