/*
 * Collects encode times under a lock and turns each full window into one summary line.
 */
#include "streaming/encode_stats.h"

#include <algorithm>
#include <charconv>

namespace pelix {

std::string formatOneDecimal(double value) {
    char text[64];
    auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1);
    return std::string(text, result.ptr);
}

std::optional<std::string> EncodeStats::note(double milliseconds) {
    std::vector<double> window;
    {
        std::lock_guard guard(lock_);
        durations_.push_back(milliseconds);
        if (durations_.size() < kWindow) return std::nullopt;
        // Takes the samples and leaves durations_ empty for the next window, so sorting and
        // formatting run without holding the lock.
        window.swap(durations_);
    }
    std::sort(window.begin(), window.end());
    size_t n = window.size();
    // With 150 samples the indices are 75, 135 and 149.
    return "Mã hoá " + std::to_string(width_) + "x" + std::to_string(height_) + ": p50 " +
           formatOneDecimal(window[n / 2]) + " ms, p90 " + formatOneDecimal(window[n * 9 / 10]) + " ms, max " +
           formatOneDecimal(window[n - 1]) + " ms";
}

}  // namespace pelix
