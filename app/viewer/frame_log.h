#pragma once

#include "streaming/viewer_stats.h"

#include <cstdio>
#include <memory>
#include <string>

namespace pelix {

// A line per picture shown, for measuring where a frame's time goes: the host's capture, encoder
// hand-off and send times as the host's clock gave them, then this viewer's arrival, decode,
// presentation start and shown times, all in microseconds of the monotonic clock. Only meaningful
// when both ends share that clock (one machine, as in the glass-to-glass benchmark).
//
// Written only when PLXR_FRAME_LOG names a file; main thread only.
class FrameLog {
public:
    // The log PLXR_FRAME_LOG asks for, or none.
    static std::unique_ptr<FrameLog> fromEnvironment();
    explicit FrameLog(const std::string& path);
    ~FrameLog();
    FrameLog(const FrameLog&) = delete;
    FrameLog& operator=(const FrameLog&) = delete;

    void add(const FrameTiming& timing, uint64_t presentUs, uint64_t shownUs);

private:
    std::FILE* file_ = nullptr;
};

}  // namespace pelix
