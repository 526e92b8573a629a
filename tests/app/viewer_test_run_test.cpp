// The numbers of the scripted viewer's STATS and SUMMARY lines.
#include "app/viewer_test_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelix {
namespace {

ViewerStatsSnapshot sample(double fps, double mbps, double lossPct, double totalMs, int samples) {
    ViewerStatsSnapshot s;
    s.fps = fps;
    s.mbps = mbps;
    s.lossPct = lossPct;
    s.totalMs = totalMs;
    s.captureMs = totalMs / 10;
    s.encodeMs = totalMs / 5;
    s.networkMs = totalMs / 4;
    s.decodeMs = totalMs / 8;
    s.displayMs = totalMs / 2;
    s.samples = samples;
    return s;
}

// The first two seconds (the start) and seconds without a latency sample leave the summary; the
// rest are averaged field by field.
TEST(ViewerTestRun, SummaryDropsTheStartAndEmptySecondsAndAveragesTheRest) {
    const ViewerStatsSnapshot start = sample(1000, 1000, 99, 1000, 5);  // would show in any mean
    const struct {
        const char* what;
        std::vector<ViewerStatsSnapshot> stats;
        std::string line;
    } cases[] = {
        {"nothing", {}, "SUMMARY no-frames"},
        {"only the start", {start, start}, "SUMMARY no-frames"},
        {"no samples after the start", {start, start, sample(30, 5, 0, 40, 0), sample(30, 5, 0, 40, 0)},
         "SUMMARY no-frames"},
        {"one second", {start, start, sample(60, 8, 1, 40, 60)},
         "SUMMARY seconds=1 fps=60.0 mbps=8.00 loss=1.00% total=40.0 cap=4.0 enc=8.0 net=10.0 dec=5.0 disp=20.0"},
        {"means, an empty second left out",
         {start, start, sample(60, 8, 1, 40, 60), sample(0, 0, 0, 0, 0), sample(50, 4, 2, 80, 50)},
         "SUMMARY seconds=2 fps=55.0 mbps=6.00 loss=1.50% total=60.0 cap=6.0 enc=12.0 net=15.0 dec=7.5 disp=30.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(ViewerTestRun::summaryLine(c.stats), c.line) << c.what;
}

// The round trip of the STATS line: the session's smoothed value in microseconds, at least 500,
// cut to whole microseconds, in milliseconds; 0 without a session.
TEST(ViewerTestRun, StatsRoundTrip) {
    const struct {
        double srttUs;
        double ms;
    } cases[] = {{0, 0.5}, {499.9, 0.5}, {500, 0.5}, {1234.99, 1.234}, {20000.5, 20.0}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(ViewerTestRun::rttMs(c.srttUs), c.ms) << c.srttUs;
    EXPECT_EQ(ViewerTestRun::rttMs(static_cast<const PeerSession*>(nullptr)), 0);

    ViewerStatsSnapshot s = sample(59.6, 7.456, 0.26, 41.26, 58);
    s.width = 1920;
    s.height = 1080;
    EXPECT_EQ(ViewerTestRun::statsLine(s, ViewerTestRun::rttMs(1234.99), "relay"),
              "STATS 1920x1080 fps=60 mbps=7.46 rtt=1.2 loss=0.3% total=41.3 cap=4.1 enc=8.3 net=10.3 dec=5.2 "
              "disp=20.6 n=58 path=relay");
}

}  // namespace
}  // namespace pelix
