#pragma once

#include <optional>
#include <string>

namespace pelix {

// The version of a verified update that waits to be installed, for the viewer window's notice.
// Written by the application as the updater reports, read by every viewer window's status line.
// Main thread only.
struct UpdateNotice {
    static inline std::optional<std::string> readyVersion;
};

}  // namespace pelix
