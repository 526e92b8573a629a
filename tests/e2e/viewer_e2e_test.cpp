// A window-less viewer of a host on an X display of its own, through the real rendezvous service:
// the statistics line every second, the summary, the longest edge, lossy relays, synthetic input
// and a host that vanishes.
#include "e2e/program_fixture.h"
#include "support/time_scale.h"
#include "support/x_server.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace pelix::e2e {
namespace {

using namespace std::chrono_literals;
using Stream = ChildProcess::Stream;

struct DisplayHost {
    std::unique_ptr<ChildProcess> process;
    std::string id;
    std::string password;
};

// The application as host on the display, showing the moving test pattern unless `still`.
DisplayHost startDisplayHost(const TestHome& home, const RendezvousProcess& service, const XServer& x, bool still = false,
               std::vector<std::string> extra = {}) {
    ProgramOptions o;
    o.args = {"--background", "--print-credentials", "--profile", "host"};
    if (!still) o.args.push_back("--test-pattern");
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.server = service.udpServer();
    o.ws = service.wsUrl();
    o.env["DISPLAY"] = x.display();
    DisplayHost h;
    h.process = startProgram(home, o);
    auto line = expectLine(*h.process, R"(^ID=([0-9]{9}) PASSWORD=(\S+)$)");
    if (line.groups.size() == 3) {
        h.id = line.groups[1];
        h.password = line.groups[2];
    }
    expectLine(*h.process, R"(^SERVER online)", 20s);
    return h;
}

// A viewer run gives its start and the connection three seconds before the statistics lines count;
// slower (instrumented) builds get the extra time they need on top of the run.
int runSeconds(int seconds) {
    return seconds + static_cast<int>(std::ceil(3 * (testTimeScale() - 1)));
}

// The frame rate a run must keep: 20 a second, less in slower builds.
double minimumFps() {
    return 20 / testTimeScale();
}

std::unique_ptr<ChildProcess> startViewer(const TestHome& home, const RendezvousProcess& service, const DisplayHost& host,
                                          int seconds, std::vector<std::string> extra = {}) {
    ProgramOptions o;
    o.args = {"--headless", "--profile", "viewer", "--connect", host.id, "--password", host.password, "--seconds",
              std::to_string(runSeconds(seconds))};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.server = service.udpServer();
    o.ws = service.wsUrl();
    return startProgram(home, o);
}

struct Stats {
    int width, height;
    double fps, mbps, rtt, loss, total, cap, enc, net, dec, disp;
    int samples;
    std::string path;
};

const std::regex kStatsLine(
    R"(^STATS (\d+)x(\d+) fps=(\d+) mbps=(\d+\.\d\d) rtt=(\d+\.\d) loss=(\d+\.\d)% total=(-?\d+\.\d) )"
    R"(cap=(-?\d+\.\d) enc=(-?\d+\.\d) net=(-?\d+\.\d) dec=(-?\d+\.\d) disp=(-?\d+\.\d) n=(\d+) path=(direct|relay|\?)$)");
const std::regex kSummaryLine(
    R"(^SUMMARY seconds=(\d+) fps=(\d+\.\d) mbps=(\d+\.\d\d) loss=(\d+\.\d\d)% total=(-?\d+\.\d) cap=(-?\d+\.\d) )"
    R"(enc=(-?\d+\.\d) net=(-?\d+\.\d) dec=(-?\d+\.\d) disp=(-?\d+\.\d)$)");

// Every STATS line of a finished viewer; each must match the format exactly.
std::vector<Stats> statsOf(ChildProcess& viewer) {
    std::vector<Stats> all;
    for (const auto& line : viewer.lines(Stream::out)) {
        if (line.rfind("STATS", 0) != 0) continue;
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, kStatsLine)) << line;
        if (m.empty()) continue;
        all.push_back({std::stoi(m[1]), std::stoi(m[2]), std::stod(m[3]), std::stod(m[4]), std::stod(m[5]),
                       std::stod(m[6]), std::stod(m[7]), std::stod(m[8]), std::stod(m[9]), std::stod(m[10]),
                       std::stod(m[11]), std::stod(m[12]), std::stoi(m[13]), m[14]});
    }
    return all;
}

// The SUMMARY's frames per second and loss, after the run ended with exit code 0.
std::pair<double, double> summaryOf(ChildProcess& viewer) {
    auto line = expectLine(viewer, "^SUMMARY ", 30s);
    EXPECT_EQ(viewer.waitForExit(10s), 0);
    std::smatch m;
    if (!std::regex_match(line.text, m, kSummaryLine)) {
        ADD_FAILURE() << line.text;
        return {0, 0};
    }
    return {std::stod(m[2]), std::stod(m[4])};
}

// A 12-second run of the test pattern: about one STATS line a second at the full size, 20 frames a
// second or more once started, nothing waiting for display, then the summary.
double checkPatternRun(ChildProcess& viewer, const std::string& path, const std::string& size = "1920x1080") {
    auto [fps, loss] = summaryOf(viewer);
    auto stats = statsOf(viewer);
    EXPECT_GE(stats.size(), 9u) << viewer.transcript();
    EXPECT_LE(stats.size(), 13u + static_cast<size_t>(runSeconds(12) - 12));
    for (size_t i = 2; i < stats.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::to_string(stats[i].width) + "x" + std::to_string(stats[i].height), size);
        EXPECT_GE(stats[i].fps, minimumFps());
        EXPECT_EQ(stats[i].path, path);
        EXPECT_EQ(stats[i].disp, 0.0);
        EXPECT_GT(stats[i].samples, 0);
    }
    EXPECT_GE(fps, minimumFps());
    (void)loss;
    return fps;
}

TEST(Viewer, ShowsTheTestPatternDirectly) {
    XServer x;
    RendezvousProcess service;
    TestHome home;
    DisplayHost host = startDisplayHost(home, service, x);
    auto viewer = startViewer(home, service, host, 12);
    expectLine(*viewer, "^CONNECTED " + host.id + " trực tiếp ", 30s);
    checkPatternRun(*viewer, "direct");
}

TEST(Viewer, ForcedRelayAndTheLongestEdge) {
    XServer x;
    RendezvousProcess service;
    TestHome home;
    DisplayHost host = startDisplayHost(home, service, x);
    auto viewer = startViewer(home, service, host, 12, {"--force-relay", "--max-edge", "1280"});
    expectLine(*viewer, "^CONNECTED " + host.id + " qua máy chủ$", 30s);
    checkPatternRun(*viewer, "relay", "1280x720");
}

// The share of the host's packets that the viewer's feedback reported lost while the stream ran,
// from the viewer's verbose log of each feedback. Feedback from before the first video is left out:
// it covers the session's opening, where one datagram the relay drops can hold up the viewer's side
// while the host already sends, and those losses come a dozen at once.
struct Loss {
    uint64_t lost = 0;
    uint64_t expected = 0;
    double percent() const { return expected ? 100.0 * double(lost) / double(expected) : 0; }
};
Loss reportedLoss(ChildProcess& viewer) {
    static const std::regex kFeedback(R"(Phản hồi: mất (\d+)/(\d+) gói.*nhận (\d+) kbps)");
    uint64_t lost = 0, expected = 0;
    bool streaming = false;
    for (const auto& line : viewer.lines(Stream::err)) {
        std::smatch m;
        if (!std::regex_search(line, m, kFeedback)) continue;
        streaming = streaming || std::stoull(m[3]) > 0;
        if (!streaming) continue;
        lost += std::stoull(m[1]);
        expected += std::stoull(m[2]);
    }
    // Enough of the stream to say something (a loaded machine's host sends fewer, smaller frames).
    EXPECT_GT(expected, 200u) << viewer.transcript();
    return {lost, expected};
}

// The lowest and the last bit rate the host set during a run, in kbit/s, from its verbose log;
// none when it never changed it.
std::optional<std::pair<int, int>> hostBitrates(ChildProcess& host) {
    static const std::regex kBitrate(R"(Bitrate → (\d+) kbps)");
    std::optional<std::pair<int, int>> seen;
    for (const auto& line : host.lines(Stream::err)) {
        std::smatch m;
        if (!std::regex_search(line, m, kBitrate)) continue;
        const int kbps = std::stoi(m[1]);
        seen = seen ? std::pair{std::min(seen->first, kbps), kbps} : std::pair{kbps, kbps};
    }
    return seen;
}

// Every packet from the host crosses the relay, which drops one in twenty at random, NACKs and
// resends included. The resends repair it: the frame rate and the bit rate stay close to a clean
// relay's, and the feedback reports only what stayed missing, a small part of the five percent.
TEST(Viewer, ARelayLosingFivePercentKeepsMostFramesAndReportsTheLoss) {
    // The clean and the lossy relay run side by side, so that both share whatever else loads the
    // machine meanwhile.
    XServer cleanDisplay, lossyDisplay;
    TestHome cleanHome, lossyHome;
    RendezvousProcess cleanService;
    RendezvousProcess::Options lossy;
    lossy.extraArgs = {"--relay-loss", "0.05"};
    RendezvousProcess lossyService(lossy);
    DisplayHost cleanHost = startDisplayHost(cleanHome, cleanService, cleanDisplay);
    DisplayHost lossyHost = startDisplayHost(lossyHome, lossyService, lossyDisplay, false, {"--verbose"});
    const std::vector<std::string> args = {"--force-relay", "--verbose"};
    auto cleanViewer = startViewer(cleanHome, cleanService, cleanHost, 12, args);
    auto lossyViewer = startViewer(lossyHome, lossyService, lossyHost, 12, args);

    const double clean = summaryOf(*cleanViewer).first;
    // Slower (instrumented) viewers drop a little of a clean relay's stream that they read too late.
    EXPECT_LT(reportedLoss(*cleanViewer).percent(), 1.0 * testTimeScale());
    auto [fps, summaryLoss] = summaryOf(*lossyViewer);
    EXPECT_GE(fps, 0.8 * clean);
    EXPECT_LE(summaryLoss, 25.0);
    // What the resends left is said. A resend that arrives after its feedback interval counts as
    // lost there, so on a loaded machine the figure nears the relay's own five percent, drawn at
    // random: a loaded machine's few hundred packets put three standard deviations at several
    // points. The bound only keeps the figure from growing with the repairs themselves; the host's
    // rate below is what tells repaired loss from loss that was reported as such.
    const Loss loss = reportedLoss(*lossyViewer);
    const double spread = loss.expected ? 100.0 * 3 * std::sqrt(0.05 * 0.95 / double(loss.expected)) : 0;
    EXPECT_GT(loss.percent(), 0.0);
    EXPECT_LE(loss.percent(), 5.0 + spread + 3.0) << loss.lost << " of " << loss.expected;
    // The host keeps its rate off its floor of 1500 kbit/s: a report of every loss that resends
    // repaired cuts it at each report, down to the floor within four seconds. (What a loaded
    // machine's late repairs and queueing delay report may still cut it a few times.)
    auto rates = hostBitrates(*lossyHost.process);
    if (rates) {
        EXPECT_GT(rates->first, 1500) << lossyHost.process->transcript();
    }
}

TEST(Viewer, AStillScreenGivesNoFrames) {
    XServer x;
    RendezvousProcess service;
    TestHome home;
    DisplayHost host = startDisplayHost(home, service, x, true);
    auto viewer = startViewer(home, service, host, 8);
    expectLine(*viewer, "^CONNECTED ", 30s);
    expectLine(*viewer, "^SUMMARY no-frames$", 30s);
    EXPECT_EQ(viewer->waitForExit(10s), 0);
}

TEST(Viewer, SyntheticInputReachesTheHost) {
    XServer x;
    RendezvousProcess service;
    TestHome home;
    DisplayHost host = startDisplayHost(home, service, x, true, {"--dry-run-input"});
    auto viewer = startViewer(home, service, host, 6, {"--test-input"});
    expectLine(*viewer, "^TEST_INPUT sent target=0.25,0.75$", 30s);
    expectLine(*host.process, R"(\[thử, không tiêm\] mouseMove x=0\.25 y=0\.75 )", 15s, 0, Stream::err);
    expectLine(*viewer, "^SUMMARY ", 30s);
    EXPECT_EQ(viewer->waitForExit(10s), 0);
    std::vector<std::string> moves, flags;
    for (const auto& line : host.process->lines(Stream::err)) {
        if (line.find("[thử, không tiêm] mouseMove") != std::string::npos) moves.push_back(line);
        if (line.find("[thử, không tiêm] flags") != std::string::npos) flags.push_back(line);
    }
    ASSERT_EQ(moves.size(), 11u) << host.process->transcript();
    EXPECT_NE(moves.back().find("x=0.25 y=0.75"), std::string::npos) << moves.back();
    ASSERT_EQ(flags.size(), 2u);
    for (const auto& line : flags) EXPECT_NE(line.find("phím=56"), std::string::npos) << line;
}

TEST(Viewer, AVanishedHostEndsTheSessionAfterItsSilence) {
    XServer x;
    RendezvousProcess service;
    TestHome home;
    DisplayHost host = startDisplayHost(home, service, x);
    auto viewer = startViewer(home, service, host, 25);
    expectLine(*viewer, "^CONNECTED ", 30s);
    expectLine(*viewer, "^STATS ", 10s);
    const auto killed = std::chrono::steady_clock::now();
    host.process->kill();
    expectLine(*viewer, "^CLOSED ", 30s);
    const auto silence = std::chrono::steady_clock::now() - killed;
    EXPECT_GE(silence, 13s);
    expectLine(*viewer, "^SUMMARY ", 30s);
    EXPECT_EQ(viewer->waitForExit(10s), 0);
}

}  // namespace
}  // namespace pelix::e2e
