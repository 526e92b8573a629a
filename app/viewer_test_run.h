#pragma once

#include "streaming/viewer_stats.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelix {

class MainQueue;
class PeerSession;
class ViewerClient;

// The viewer side of scripted test runs: window-less viewers, the statistics printed every
// second (STATS), the summary at the end (SUMMARY) and the synthetic input (TEST_INPUT). Lives on
// the main thread, owned by the application delegate; its timers hold it weakly.
class ViewerTestRun : public std::enable_shared_from_this<ViewerTestRun> {
public:
    explicit ViewerTestRun(MainQueue& main) : main_(main) {}

    // Keeps the client without a window until the run ends, and its session only as long as the
    // engine does: host information sets the file hub's peer support, each decoded picture counts
    // as shown at once, and the statistics print (with no round trip and no path once the session
    // has gone).
    void startHeadless(const std::shared_ptr<PeerSession>& session, const std::shared_ptr<ViewerClient>& client);
    // Prints the STATS line of `client` every second; only the latest client started is printed.
    void startStatsPrinter(const std::shared_ptr<ViewerClient>& client);
    // 1.5 s from now: eleven mouse moves ending at (0.25, 0.75), Shift down and up, then the
    // TEST_INPUT line.
    void runTestInput(const std::shared_ptr<ViewerClient>& client);
    // Stops the printer and gives the SUMMARY line of what it collected.
    std::string finish();

    // The lines themselves. `rttMs` and `path` ("direct", "relay" or "?") describe the session.
    static std::string statsLine(const ViewerStatsSnapshot& s, double rttMs, const std::string& path);
    // Leaves out the first two snapshots (the start) and those without any latency sample.
    static std::string summaryLine(const std::vector<ViewerStatsSnapshot>& stats);
    // The session's round trip for the STATS line, and its path word.
    static double rttMs(const PeerSession* session);
    // The same from a smoothed round trip in microseconds: raised to at least 500, cut to whole
    // microseconds, in milliseconds.
    static double rttMs(double srttMicroseconds);
    static std::string pathWord(const PeerSession* session);

private:
    void printStats(uint64_t printer);

    MainQueue& main_;
    // The session owns its client, not the other way round: the client holds it weakly.
    std::vector<std::shared_ptr<ViewerClient>> headless_;
    std::vector<ViewerStatsSnapshot> stats_;
    std::weak_ptr<ViewerClient> printed_;
    // Each start of the printer replaces the previous one; a stopped printer has no number.
    uint64_t printer_ = 0;
    bool printing_ = false;
};

}  // namespace pelix
