/*
 * Appends seven space-separated times per accepted picture to a text file, flushing after each
 * line so that another process can follow along.
 */
#include "app/viewer/frame_log.h"

#include <cinttypes>
#include <cstdlib>

namespace pelix {

std::unique_ptr<FrameLog> FrameLog::fromEnvironment() {
    const char* path = std::getenv("PLXR_FRAME_LOG");
    if (!path || !*path) return nullptr;
    return std::make_unique<FrameLog>(path);
}

// Append mode keeps the lines of earlier runs; a failed open leaves file_ null, which add() and
// the destructor check.
FrameLog::FrameLog(const std::string& path) : file_(std::fopen(path.c_str(), "a")) {}

FrameLog::~FrameLog() {
    if (file_) std::fclose(file_);
}

void FrameLog::add(const FrameTiming& t, uint64_t presentUs, uint64_t shownUs) {
    if (!file_ || t.isRefine) return;
    std::fprintf(file_, "%" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n",
                 t.captureUs, t.submitUs, t.sendUs, t.arrivalUs, t.decodedUs, presentUs, shownUs);
    // Read while the session runs.
    std::fflush(file_);
}

}  // namespace pelix
