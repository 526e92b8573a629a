/*
 * Averages per-frame latencies and counts frames and bytes between two snapshots. addFrame turns a
 * frame's timestamps into six millisecond values and adds them to running sums under the lock;
 * addBytes feeds a separate atomic without it. snapshot divides the sums by the sample count and
 * the counters by the elapsed time, then clears them, so each call consumes the interval and two
 * readers would split the data between them.
 */
#include "streaming/viewer_stats.h"

#include "core/support/clock.h"

#include <algorithm>
#include <array>
#include <optional>

namespace pelix {

namespace {

constexpr uint64_t kSignedLimit = uint64_t(1) << 63;

std::optional<int64_t> asSigned(uint64_t v) {
    if (v >= kSignedLimit) return std::nullopt;
    return static_cast<int64_t>(v);
}

// a - (b - offset) in µs, or none when it leaves the signed 64-bit range.
std::optional<int64_t> shiftedDifference(int64_t a, int64_t b, int64_t offset) {
    // Subtracting the offset first moves host time b onto the viewer's clock: a = 5000, b =
    // 1003000 and offset = 1000000 give 5000 - 3000 = 2000.
    int64_t shifted = 0, out = 0;
    if (__builtin_sub_overflow(b, offset, &shifted) || __builtin_sub_overflow(a, shifted, &out)) return std::nullopt;
    return out;
}

}  // namespace

ViewerStats::ViewerStats(uint64_t now) : started_(now) {}

void ViewerStats::addFrame(const FrameTiming& t, uint64_t displayedUs, int64_t offset) {
    // Computed before taking the lock: nothing else is done while holding it.
    std::optional<std::array<double, 6>> sample;
    if (!t.isRefine) {
        auto capture = asSigned(t.captureUs), submit = asSigned(t.submitUs), send = asSigned(t.sendUs),
             arrival = asSigned(t.arrivalUs), decoded = asSigned(t.decodedUs), shown = asSigned(displayedUs);
        if (capture && submit && send && arrival && decoded && shown) {
            auto total = shiftedDifference(*shown, *capture, offset);
            auto net = shiftedDifference(*arrival, *send, offset);
            // Differences of two values below 2^63 always fit.
            if (total && net) {
                sample = std::array<double, 6>{
                    double(*total) / 1000, double(*submit - *capture) / 1000, double(*send - *submit) / 1000,
                    double(*net) / 1000,   double(*decoded - *arrival) / 1000, double(*shown - *decoded) / 1000};
            }
        }
    }
    std::lock_guard guard(lock_);
    ++frames_;
    width_ = t.width;
    height_ = t.height;
    if (!sample) return;
    ++samples_;
    total_ += (*sample)[0];
    capt_ += (*sample)[1];
    enc_ += (*sample)[2];
    net_ += (*sample)[3];
    dec_ += (*sample)[4];
    disp_ += (*sample)[5];
}

ViewerStatsSnapshot ViewerStats::snapshot() { return snapshot(Clock::nowUs()); }

ViewerStatsSnapshot ViewerStats::snapshot(uint64_t now) {
    std::lock_guard guard(lock_);
    ViewerStatsSnapshot s;
    const double n = static_cast<double>(samples_);
    // Without samples the latencies stay 0 instead of becoming 0/0.
    if (samples_ >= 1) {
        s.totalMs = total_ / n;
        s.captureMs = capt_ / n;
        s.encodeMs = enc_ / n;
        s.networkMs = net_ / n;
        s.decodeMs = dec_ / n;
        s.displayMs = disp_ / n;
    }
    // The comparison keeps the unsigned subtraction from wrapping when now precedes started_.
    const double seconds = now > started_ ? double(now - started_) / 1'000'000 : 0;
    // The 1 ms floor prevents division by zero.
    const double d = std::max(0.001, seconds);
    s.fps = double(frames_) / d;
    // Reading and clearing in one step loses no bytes added concurrently; 1250000 bytes over 1 s
    // give 10 Mbit/s.
    s.mbps = double(bytes_.exchange(0, std::memory_order_relaxed)) * 8 / d / 1'000'000;
    s.lossPct = loss_;
    s.width = width_;
    s.height = height_;
    s.samples = static_cast<int>(samples_);

    // Loss and picture size are kept, so an interval without frames repeats the last known values.
    frames_ = samples_ = 0;
    total_ = capt_ = enc_ = net_ = dec_ = disp_ = 0;
    started_ = now;
    return s;
}

void ViewerStats::addBytes(int64_t bytes) { bytes_.fetch_add(bytes, std::memory_order_relaxed); }

void ViewerStats::setLoss(double percent) {
    std::lock_guard guard(lock_);
    loss_ = percent;
}

}  // namespace pelix
