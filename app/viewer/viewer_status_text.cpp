/*
 * Builds the viewer window's texts from a path and a snapshot of statistics, without keeping
 * state. The caller passes the path word from the first function into the other two. Both take
 * fewer than one sample as a still screen and then leave out the latency.
 */
#include "app/viewer/viewer_status_text.h"

#include "core/support/output_lines.h"

#include <QString>

#include <algorithm>
#include <cmath>

namespace pelix {

std::string viewerPathText(const std::optional<PeerPath>& path) {
    if (!path) return "—";
    return path->isRelay() ? "qua máy chủ" : "trực tiếp";
}

std::string viewerStatusLine(const std::string& pathText, const ViewerStatsSnapshot& snap,
                             const std::optional<std::string>& readyVersion) {
    QString path = QString::fromStdString(pathText);
    // Upper-cases a whole character, not a UTF-8 byte: "trực tiếp" becomes "Trực tiếp", and the
    // dash stays as it is.
    if (!path.isEmpty()) path[0] = path[0].toUpper();
    std::string line = path.toStdString();
    if (snap.samples < 1) {
        line += " · màn hình đứng yên";
    } else {
        line += " · " + formatFixed(snap.fps, 0) + " khung/s · trễ " + formatFixed(snap.totalMs, 0) + " ms";
    }
    if (readyVersion) line += " · Có bản mới " + *readyVersion + ", sẽ cài khi ngắt";
    return line;
}

std::string viewerPanelText(const ViewerStatsSnapshot& snap, const std::string& pathText, double srttUs) {
    // Anything under 500 µs, zero included, counts as 500. The fraction of a microsecond goes
    // before the division: 12345.6 gives 12.345 ms.
    const double rtt = std::floor(std::max(500.0, srttUs)) / 1000;
    std::string first = std::to_string(snap.width) + "×" + std::to_string(snap.height) + " · " +
                        formatFixed(snap.fps, 0) + " khung/s · " + formatFixed(snap.mbps, 1) + " Mbps · " + pathText +
                        " · RTT " + formatFixed(rtt, 0) + " ms · mất " + formatFixed(snap.lossPct, 1) + "%";
    std::string second;
    if (snap.samples < 1) {
        second = "Màn hình máy kia đang đứng yên";
    } else {
        // A negative sum of capture and encoding shows as zero.
        second = "Trễ hình " + formatFixed(snap.totalMs, 0) + " ms = quay + mã hoá " +
                 formatFixed(std::max(0.0, snap.captureMs + snap.encodeMs), 1) + " · mạng " +
                 formatFixed(snap.networkMs, 1) + " · giải mã " + formatFixed(snap.decodeMs, 1) + " · hiện " +
                 formatFixed(snap.displayMs, 1) + " (chưa tính chờ quét màn hình)";
    }
    return first + "\n" + second;
}

}  // namespace pelix
