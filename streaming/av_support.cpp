/*
 * Passes libav's log lines on to Log and looks up a DRM render node. Messages less severe than a
 * warning are dropped before any formatting, and so is everything while Log::verbose is off.
 */
#include "streaming/av_support.h"

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/support/log.h"

namespace pelix {
namespace {

void forwardLibavLine(void* context, int level, const char* format, va_list args) {
    if (level > AV_LOG_WARNING || !Log::verbose) return;
    char text[1024];
    int prefix = 0;
    va_list copy;
    // Formatting consumes a va_list, so it works on a copy and leaves the caller's args untouched.
    va_copy(copy, args);
    av_log_format_line2(context, level, format, copy, text, sizeof text, &prefix);
    va_end(copy);
    std::string_view line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) return;
    Log::debug("libav: " + escapeControl(line));
}

}  // namespace

void routeLibavLog() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(forwardLibavLine); });
}

std::string findRenderNode() {
    std::error_code ec;
    std::vector<std::string> nodes;
    // With the error code, a /dev/dri that cannot be opened gives an empty loop instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("renderD", 0) == 0) nodes.push_back(entry.path().string());
    }
    if (nodes.empty()) return {};
    // Directory order is unspecified; text order puts renderD128 before renderD129.
    std::sort(nodes.begin(), nodes.end());
    return nodes.front();
}

}  // namespace pelix
