#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pelix {

// Encode latencies of one encoder, summarised every 150 frames that came back from the encoder.
// Thread-safe: `note` may run on the encoder's output thread while others read nothing else.
class EncodeStats {
public:
    static constexpr size_t kWindow = 150;

    EncodeStats(int width, int height) : width_(width), height_(height) {}

    // Records one latency in milliseconds. On the 150th value since the last line, returns the
    // line "Mã hoá WxH: p50 … ms, p90 … ms, max … ms" (values at indices n/2, n*9/10 and n-1 of
    // the sorted window) and starts a new window; otherwise none. The caller logs the line, after
    // the lock is released.
    std::optional<std::string> note(double milliseconds);

private:
    int width_;
    int height_;
    std::mutex lock_;
    std::vector<double> durations_;
};

// A number with one digit after the point, always with a point whatever the process locale.
std::string formatOneDecimal(double value);

}  // namespace pelix
