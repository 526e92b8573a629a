#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace pelix {

// The times that travel with each decoded picture. Host times are on the host's Clock, viewer
// times on the viewer's.
struct FrameTiming {
    uint64_t captureUs = 0;  // host: capture
    uint64_t submitUs = 0;   // host: handed to the encoder
    uint64_t sendUs = 0;     // host: frame built for sending
    uint64_t arrivalUs = 0;  // viewer: the frame's last missing fragment arrived
    uint64_t decodedUs = 0;  // viewer: the decoder returned the picture (0 until then)
    bool isRefine = false;
    int bytes = 0;           // length of the whole frame as sent
    int width = 0;
    int height = 0;
};

// One interval's averages; latencies in milliseconds.
struct ViewerStatsSnapshot {
    double fps = 0;
    double mbps = 0;
    double totalMs = 0;
    double captureMs = 0;
    double encodeMs = 0;
    double networkMs = 0;
    double decodeMs = 0;
    double displayMs = 0;
    double lossPct = 0;
    int width = 0;
    int height = 0;
    int samples = 0;
};

// The frame-rate, bit-rate, loss and latency statistics of one viewer. Shared between the engine
// queue (bytes, loss), wherever pictures are shown (addFrame) and the main thread (snapshot);
// every access holds the lock and does nothing else meanwhile, except the byte count, which every
// received fragment adds to and which is therefore an atomic of its own.
//
// Host times enter signed 64-bit arithmetic with overflow checks: a frame whose latencies do not
// fit is counted as shown but adds no latency sample.
class ViewerStats {
public:
    explicit ViewerStats(uint64_t now);

    // Counts one shown frame shown at `displayedUs` (viewer clock); `offset` is the host's clock
    // minus the viewer's in µs. Refine frames count towards the frame rate only.
    void addFrame(const FrameTiming& timing, uint64_t displayedUs, int64_t offset);
    // Closes the interval at `now` and starts the next one.
    ViewerStatsSnapshot snapshot(uint64_t now);
    ViewerStatsSnapshot snapshot();

    void addBytes(int64_t bytes);
    void setLoss(double percent);

private:
    std::mutex lock_;
    int64_t frames_ = 0;
    std::atomic<int64_t> bytes_{0};
    int64_t samples_ = 0;
    double total_ = 0, capt_ = 0, enc_ = 0, net_ = 0, dec_ = 0, disp_ = 0;
    uint64_t started_;
    int width_ = 0;
    int height_ = 0;
    double loss_ = 0;
};

}  // namespace pelix
