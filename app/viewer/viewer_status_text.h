#pragma once

#include "core/session/peer_path.h"
#include "streaming/viewer_stats.h"

#include <optional>
#include <string>

namespace pelix {

// The viewer window's texts about the session: the path word, the status line at the top of the
// window and the two lines of the statistics panel.

// "—" before a path is chosen, "qua máy chủ" over the relay, "trực tiếp" on a direct path.
std::string viewerPathText(const std::optional<PeerPath>& path);

// The status line: the path text with a capital, the frame rate and latency (or a still screen),
// and a waiting update's version.
std::string viewerStatusLine(const std::string& pathText, const ViewerStatsSnapshot& snap,
                             const std::optional<std::string>& readyVersion);

// The panel's two lines; `srttUs` is the session's smoothed round trip in microseconds.
std::string viewerPanelText(const ViewerStatsSnapshot& snap, const std::string& pathText, double srttUs);

}  // namespace pelix
