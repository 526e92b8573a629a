/*
 * Pins the exact Vietnamese wording and rounding of the viewer's status line and statistics panel,
 * by feeding hand-made snapshots to the formatting functions and comparing whole strings.
 */
#include "app/viewer/viewer_status_text.h"

#include <gtest/gtest.h>

namespace pelix {
namespace {

// The values sit off their rounded forms on purpose: 59.6 must read 60, 8.4 must read 8, and
// capture plus encode, 1.5 + 2.25 = 3.75, must read 3.8.
ViewerStatsSnapshot moving() {
    ViewerStatsSnapshot s;
    s.fps = 59.6;
    s.mbps = 12.345;
    s.totalMs = 8.4;
    s.captureMs = 1.5;
    s.encodeMs = 2.25;
    s.networkMs = 0.8;
    s.decodeMs = 3.1;
    s.displayMs = 0.75;
    s.lossPct = 0.04;
    s.width = 1920;
    s.height = 1080;
    s.samples = 30;
    return s;
}

TEST(ViewerStatusText, StatusLine) {
    const auto direct = PeerPath::direct({0x7f000001, 5000});
    ViewerStatsSnapshot still = moving();
    // Differs from the moving snapshot in `samples` alone, so it is the sample count that turns
    // rate and delay into the still-screen text.
    still.samples = 0;
    struct Case {
        std::optional<PeerPath> path;
        ViewerStatsSnapshot snap;
        std::optional<std::string> update;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {direct, moving(), std::nullopt, "Trực tiếp · 60 khung/s · trễ 8 ms"},
        {PeerPath::relay(), still, std::nullopt, "Qua máy chủ · màn hình đứng yên"},
        {std::nullopt, moving(), "1.4.0", "— · 60 khung/s · trễ 8 ms · Có bản mới 1.4.0, sẽ cài khi ngắt"},
    };
    for (const auto& c : cases) EXPECT_EQ(viewerStatusLine(viewerPathText(c.path), c.snap, c.update), c.expected);
}

TEST(ViewerStatusText, PanelLines) {
    EXPECT_EQ(viewerPanelText(moving(), "trực tiếp", 2345.9),
              "1920×1080 · 60 khung/s · 12.3 Mbps · trực tiếp · RTT 2 ms · mất 0.0%\n"
              "Trễ hình 8 ms = quay + mã hoá 3.8 · mạng 0.8 · giải mã 3.1 · hiện 0.8 (chưa tính chờ quét màn hình)");
    ViewerStatsSnapshot still;
    // A negative part must not surface in the panel when there are no samples.
    still.captureMs = -5;
    // A round trip of 0 counts as 0.5 ms; a still screen says so.
    EXPECT_EQ(viewerPanelText(still, "qua máy chủ", 0),
              "0×0 · 0 khung/s · 0.0 Mbps · qua máy chủ · RTT 0 ms · mất 0.0%\nMàn hình máy kia đang đứng yên");
}

}  // namespace
}  // namespace pelix
