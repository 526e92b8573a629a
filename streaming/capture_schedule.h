#pragma once

#include <cstdint>
#include <utility>

namespace pelix {

// The picture size for a display of `width` × `height` pixels and a longest edge `maxEdge`: the
// display's size when it fits, else scaled down to that edge (rounded to the nearest pixel); both
// sides even.
std::pair<int, int> captureSize(int width, int height, int maxEdge);

// When the screen may be grabbed again: 60 grabs a second on average, as a bucket that holds two
// grabs of credit beyond the next (a rate limit of the "theoretical arrival time" kind).
//
// Spacing each grab 1/60 s after the previous one, as a plain limit would, fails a screen that
// changes every 1/60 s: a grab that runs late (a slow encode, a busy queue, a timer firing late)
// pushes every later one back by as much, the wait between a change and its grab creeps up to a
// whole interval and never drains, and then two changes fall into one wait and a frame is lost.
// Measured with a 60 Hz animation: 9 ms from change to grab at the median and 55 frames/s. Here
// the schedule runs on even 1/60 s steps that a late grab does not move, and the credit lets a
// late or jittered change be grabbed at once; a change after a quiet spell is grabbed at once too.
// Two grabs of credit, not one: against a source of exactly 60 changes a second the credit never
// grows back, and a grab late by most of an interval would spend a single one for good, after
// which every change that comes a little early would wait. The price is the burst the credit
// allows: at most 62 grabs in any one second (three back to back after a quiet spell, then one per
// 1/60 s), and never more than 60 a second over a longer time. The interval is 1/60 s to the
// nanosecond, so even a source at exactly 60 Hz would take weeks to wear the credit down.
// Times are `Clock` microseconds passed in; it lives on the capture queue.
class GrabSchedule {
public:
    static constexpr uint64_t kIntervalNs = 16'666'667;
    static constexpr uint64_t kCreditNs = 2 * kIntervalNs;

    // The earliest time, not before `now`, at which a grab may run.
    uint64_t dueAt(uint64_t now) const;
    // A grab ran at `now`.
    void grabbed(uint64_t now);

private:
    uint64_t nextNs_ = 0;  // when the grab after the last one is due on the even schedule
};

// When the synthetic source makes its next image: every kIntervalNs on a fixed schedule from the
// first one, so a tick's own run time does not stretch the period (about 60 a second while ticks
// take less than an interval). A tick that overran a due time is followed at once by one more;
// the other due times it overran are skipped, not made up in a burst. Times are `Clock`
// microseconds passed in; it lives on the capture queue.
class SynthSchedule {
public:
    static constexpr uint64_t kIntervalNs = 16'666'667;

    explicit SynthSchedule(uint64_t firstUs) : nextNs_(firstUs * 1000) {}

    // When the next tick runs, not before `now`.
    uint64_t dueAt(uint64_t now) const;
    // The tick due ran and ended at `now`.
    void ticked(uint64_t now);

private:
    uint64_t nextNs_;
};

// When a still picture is encoded again so that the viewer gets it sharper: once more than 150 ms
// after the last new image and once more than 500 ms after it, then not again until a new image
// arrives. Time is passed in; it lives on the capture queue.
class RefineSchedule {
public:
    static constexpr uint64_t kFirstUs = 150'000;
    static constexpr uint64_t kSecondUs = 500'000;

    void newImage(uint64_t now) {
        lastImageAt_ = now;
        stage_ = 0;
    }
    // Whether the tick at `now` should re-encode the last image.
    bool tick(uint64_t now);

private:
    uint64_t lastImageAt_ = 0;
    int stage_ = 2;  // 0 new image, 1 refined once, 2 nothing to refine
};

}  // namespace pelix
