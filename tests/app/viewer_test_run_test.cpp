// The numbers of the scripted viewer's STATS and SUMMARY lines, and what a window-less viewer
// prints once its session has gone.
#include "app/viewer_test_run.h"

#include "core/config/config_store.h"
#include "core/fakes.h"
#include "core/session/engine.h"
#include "core/session/peer_session.h"
#include "core/support/clock.h"
#include "platform/pumped_main_queue.h"
#include "streaming/viewer_client.h"
#include "update/fake_update_platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace pelix {
namespace {

using namespace std::chrono_literals;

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

ViewerClient::Link idleLink() {
    ViewerClient::Link link;
    link.established = [] { return true; };
    link.srtt = [] { return 0.0; };
    link.counts = [] { return std::optional<ViewerClient::PacketCounts>(); };
    link.send = [](ByteView) { return false; };
    link.now = [] { return Clock::nowUs(); };
    return link;
}

// Starting the printer again, for another viewer or the same one, replaces it: one STATS line a
// second, of the client started last.
TEST(ViewerTestRun, StartingThePrinterAgainLeavesOnePrinter) {
    testing::FakeMainQueue main;
    auto first = ViewerClient::create(idleLink(), main);
    auto second = ViewerClient::create(idleLink(), main);
    // Each client's pictures have a size of their own, which its STATS lines show.
    FrameTiming small, large;
    small.width = 640;
    small.height = 360;
    large.width = 1280;
    large.height = 720;
    first->stats()->addFrame(small, 0, 0);
    second->stats()->addFrame(large, 0, 0);
    auto run = std::make_shared<ViewerTestRun>(main);

    ::testing::internal::CaptureStdout();
    run->startStatsPrinter(first);
    main.advance(500ms);
    run->startStatsPrinter(second);
    main.advance(500ms);  // the first printer's second is up: no line from it
    run->startStatsPrinter(second);
    main.advance(5s);
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::vector<std::string> sizes;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) sizes.push_back(line.substr(0, line.find(" fps=")));
    EXPECT_EQ(sizes, std::vector<std::string>(5, "STATS 1280x720")) << out;
    run->finish();
}

// Standard output into a file of its own while it lives, readable at any moment.
class StdoutFile {
public:
    explicit StdoutFile(std::filesystem::path path) : path_(std::move(path)) {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        if (std::FILE* file = std::fopen(path_.c_str(), "w")) {
            ::dup2(::fileno(file), STDOUT_FILENO);
            std::fclose(file);
        }
    }
    ~StdoutFile() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        std::filesystem::remove(path_);
    }
    std::vector<std::string> lines(const std::string& prefix) const {
        std::ifstream in(path_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        }
        return out;
    }

private:
    std::filesystem::path path_;
    int saved_ = -1;
};

// A window-less viewer keeps its client to the end of the run, but not its session: once the
// engine has let the session go, the STATS line has no round trip and no path, instead of the
// ended session's figures.
TEST(ViewerTestRun, StatsOfAGoneSessionHaveNoRoundTripAndNoPath) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("pelix-test-run-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    PumpedMainQueue main;
    ConfigStore store(dir, std::make_unique<FakeCredentialStore>());
    Options options;
    options.server = "127.0.0.1:9";
    options.allowWS = false;
    auto engine = Engine::create(options, store, main);
    PeerSession::Setup setup;
    setup.role = PeerSession::Role::viewer;
    setup.token.fill(3);
    setup.peerId = 123456789;
    setup.peerPublicKey = Bytes(32, 1);
    auto session = onQueue([&] { return engine->openSession(setup); });
    session->setPath(PeerPath::relay());
    onQueue([&] { session->onPong(1000, 11'000, 11'000, 21'000); });  // a round trip of 20 ms

    auto client = ViewerClient::create(idleLink(), main, session);
    auto run = std::make_shared<ViewerTestRun>(main);

    // Read while the lines go to the file; judged once they go to the terminal again, where a
    // failure can be seen.
    bool printedAlive = false, printedGone = false;
    std::weak_ptr<PeerSession> gone = session;
    std::vector<std::string> stats;
    {
        StdoutFile out(dir / "stdout");
        run->startHeadless(session, client);
        printedAlive = main.runUntil([&] { return out.lines("STATS ").size() >= 1; }, 10s);
        // The session ends: the engine lets it go, and so does everyone else but the run.
        onQueue([&] { session->close("Máy kia đã thoát Pelix Remote", false); });
        main.runDue();
        session.reset();
        client.reset();
        printedGone = main.runUntil([&] { return out.lines("STATS ").size() >= 2; }, 10s);
        stats = out.lines("STATS ");
    }
    EXPECT_TRUE(gone.expired());
    ASSERT_TRUE(printedAlive && printedGone) << stats.size() << " STATS lines";
    const std::string tail = " n=0 path=";
    EXPECT_NE(stats[0].find(" rtt=20.0 "), std::string::npos) << stats[0];
    EXPECT_EQ(stats[0].substr(stats[0].find(tail)), tail + "relay");
    EXPECT_NE(stats[1].find(" rtt=0.0 "), std::string::npos) << stats[1];
    EXPECT_EQ(stats[1].substr(stats[1].find(tail)), tail + "?");
    run->finish();
    engine.reset();
    fs::remove_all(dir);
}

}  // namespace
}  // namespace pelix
