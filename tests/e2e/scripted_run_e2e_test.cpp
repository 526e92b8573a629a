// The application's own runs from the command line: the "--connect" of a scripted viewer while
// the service comes and goes, and a windowed start where there is no display.
#include "core/config/config_store.h"
#include "core/fakes.h"
#include "core/session/engine.h"
#include "e2e/program_fixture.h"
#include "platform/pumped_main_queue.h"
#include "support/loopback_port.h"
#include "support/time_scale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace pelix::e2e {
namespace {

using namespace std::chrono_literals;

// A service on a port of the test's choosing, so that it can stop and start again on the same one.
std::unique_ptr<ChildProcess> startService(uint16_t port) {
    ChildProcess::Options o;
#ifdef PELIX_RENDEZVOUS_BIN
    o.program = PELIX_RENDEZVOUS_BIN;
#endif
    o.args = {"--port", std::to_string(port), "--no-connect-limit"};
    auto service = std::make_unique<ChildProcess>(o);
    expectLine(*service, "^LISTENING ", 20s);
    return service;
}

// "--connect" is tried once, at the first online report: the service going away (offline) and
// coming back (online again) starts no second attempt, which would replace the open session.
TEST(ScriptedRun, ConnectIsTriedOnceWhileTheServiceGoesAwayAndComesBack) {
    TestHome home;
    ReservedLoopbackPort reserved;
    const uint16_t port = reserved.port();
    reserved.release();
    auto service = startService(port);
    const std::string server = "127.0.0.1:" + std::to_string(port);
    const std::string ws = "ws://127.0.0.1:" + std::to_string(port) + "/pelix-remote/ws";

    ProgramOptions h;
    h.args = {"--cli", "--print-credentials", "--profile", "host"};
    h.server = server;
    h.ws = ws;
    h.env["PLXR_NO_CAPTURE"] = "1";
    auto host = startProgram(home, h);
    auto credentials = expectLine(*host, R"(^ID=([0-9]{9}) PASSWORD=(\S+)$)");
    ASSERT_EQ(credentials.groups.size(), 3u);
    expectLine(*host, "^SERVER online", 20s);

    // Over the WebSocket only, so that the service's end is seen at once.
    ProgramOptions v;
    v.args = {"--headless", "--profile", "viewer", "--no-udp", "--connect", credentials.groups[1],
              "--password", credentials.groups[2], "--seconds", "120"};
    v.server = server;
    v.ws = ws;
    auto viewer = startProgram(home, v);
    expectLine(*viewer, "^CONNECTED " + credentials.groups[1] + " ", 30s);

    service->stop();
    auto away = expectLine(*viewer, "^SERVER (offline|connecting)$", 30s);
    service = startService(port);
    auto back = expectLine(*viewer, R"(^SERVER online)", 60s, away.index + 1);
    // A statistics line a second later: a second attempt would have said so by then.
    expectLine(*viewer, "^STATS ", 10s, back.index + 1);
    const auto lines = viewer->lines(ChildProcess::Stream::out);
    const auto attempts = std::count_if(lines.begin(), lines.end(),
                                        [](const std::string& l) { return l.rfind("PROGRESS Đang tìm máy", 0) == 0; });
    EXPECT_EQ(attempts, 1) << viewer->transcript();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("CONNECTED", 0) == 0; }),
              1);
}

// The application as a host in the background, online, with the credentials it printed. When it
// quits it tells its viewers at once.
struct BackgroundHost {
    std::unique_ptr<ChildProcess> process;
    std::string id;
    std::string password;
};

BackgroundHost startBackgroundHost(const RendezvousProcess& service, const TestHome& home) {
    ProgramOptions h = hostOptions(service, "host");
    h.args = {"--background", "--print-credentials", "--profile", "host"};
    BackgroundHost host{startProgram(home, h), {}, {}};
    auto credentials = expectLine(*host.process, R"(^ID=([0-9]{9}) PASSWORD=(\S+)$)");
    EXPECT_EQ(credentials.groups.size(), 3u);
    if (credentials.groups.size() == 3) {
        host.id = credentials.groups[1];
        host.password = credentials.groups[2];
    }
    expectLine(*host.process, "^SERVER online", 20s);
    return host;
}

// The file test starts "--test-start-after" seconds after the session was established, and only
// on a session that is still open then: after the host has quit, nothing is sent on its closed
// session.
TEST(ScriptedRun, FileTestSkipsASessionThatClosedMeanwhile) {
    RendezvousProcess service;
    TestHome home;
    const auto file = home.path() / "tệp.txt";
    std::ofstream(file) << "xin chào\n";
    auto [host, id, password] = startBackgroundHost(service, home);
    ASSERT_FALSE(id.empty());

    ProgramOptions v;
    v.args = {"--headless", "--profile", "viewer", "--connect", id, "--password", password,
              "--test-send-file", file.string(), "--test-start-after", "4", "--seconds", "8"};
    v.server = service.udpServer();
    v.ws = service.wsUrl();
    auto viewer = startProgram(home, v);
    expectLine(*viewer, "^CONNECTED ", 30s);
    host->stop();
    expectLine(*viewer, "^CLOSED .*thoát Pelix Remote", 10s);
    expectLine(*viewer, "^SUMMARY ", 30s);
    for (const std::string& line : viewer->lines(ChildProcess::Stream::out)) {
        EXPECT_EQ(line.rfind("FILE", 0), std::string::npos) << viewer->transcript();
    }
}

// The host quits while a window-less viewer's run goes on: the viewer's statistics carry on
// without the ended session, with no round trip and no path instead of its last figures.
TEST(ScriptedRun, StatsAfterTheSessionEndedHaveNoRoundTripAndNoPath) {
    RendezvousProcess service;
    TestHome home;
    auto [host, id, password] = startBackgroundHost(service, home);
    ASSERT_FALSE(id.empty());

    ProgramOptions v;
    v.args = {"--headless", "--profile", "viewer", "--connect", id, "--password", password, "--seconds", "60"};
    v.server = service.udpServer();
    v.ws = service.wsUrl();
    auto viewer = startProgram(home, v);
    expectLine(*viewer, "^CONNECTED ", 30s);
    expectLine(*viewer, R"(^STATS .* path=(direct|relay)$)", 10s);
    host->stop();
    auto closed = expectLine(*viewer, "^CLOSED .*thoát Pelix Remote", 10s);
    auto after = expectLine(*viewer, "^STATS ", 10s, closed.index + 1);
    EXPECT_TRUE(std::regex_search(after.text, std::regex(" rtt=0\\.0 .* path=\\?$"))) << after.text;
}

// A host that never says whether it takes files, as one from before file transfer: here an engine
// of this process without a media side, which sends no host information at all. The file test
// waits for the announcement, then says so in one line, sends nothing and ends the run.
TEST(ScriptedRun, FileTestGivesUpOnAHostThatNeverAnnouncesFiles) {
    RendezvousProcess service;
    TestHome home;
    const auto file = home.path() / "tệp.txt";
    std::ofstream(file) << "xin chào\n";

    struct Online : EngineDelegate {
        bool online = false;
        bool started = false;
        void engineServerStatus(Engine&, ServerLink::Status s) override { online = s.isOnline(); }
        void engineHostSessionStarted(Engine&, const std::shared_ptr<PeerSession>&) override { started = true; }
    };
    PumpedMainQueue main;
    ConfigStore store(home.path() / "old-host", std::make_unique<FakeCredentialStore>());
    Options o;
    o.server = service.udpServer();
    o.ws = service.wsUrl();
    o.loopback = true;
    auto host = Engine::create(o, store, main);
    auto reports = std::make_shared<Online>();
    host->setDelegate(reports);
    host->start();
    ASSERT_TRUE(main.runUntil([&] { return reports->online; }, scaled(20s)));
    const auto [id, password] = store.config([](AppConfig& c) { return std::pair(c.deviceId, c.password); });

    ProgramOptions v;
    v.args = {"--headless", "--loopback", "--profile", "viewer", "--connect", std::to_string(id), "--password",
              password, "--test-send-file", file.string(), "--seconds", "90"};
    v.server = service.udpServer();
    v.ws = service.wsUrl();
    auto viewer = startProgram(home, v);
    // The host's engine runs on this thread: it is pumped until the viewer's run has ended.
    auto said = [&](const std::string& prefix) {
        for (const std::string& line : viewer->lines(ChildProcess::Stream::out)) {
            if (line.rfind(prefix, 0) == 0) return true;
        }
        return false;
    };
    EXPECT_TRUE(main.runUntil([&] { return said("SUMMARY "); }, scaled(90s))) << viewer->transcript();
    EXPECT_TRUE(reports->started);
    EXPECT_TRUE(said("CONNECTED ")) << viewer->transcript();
    EXPECT_TRUE(said("FILE_TEST máy kia không báo hỗ trợ truyền tệp")) << viewer->transcript();
    EXPECT_FALSE(said("FILE_TEST gửi")) << viewer->transcript();
    EXPECT_FALSE(said("FILE ")) << viewer->transcript();
    host.reset();
}

// Without a display the windowed application cannot open its windows: one line says so and names
// "--cli", and the program ends with a failure status instead of Qt's abort.
TEST(ScriptedRun, WindowedStartWithoutADisplaySaysSo) {
    TestHome home;
    const struct {
        const char* what;
        std::map<std::string, std::string> env;
        std::string reason;
    } cases[] = {
        {"no DISPLAY", {}, "biến DISPLAY chưa được đặt"},
        {"a display nobody serves", {{"DISPLAY", ":64999"}}, "không kết nối được màn hình DISPLAY=:64999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramOptions o;
        o.args = {"--profile", "alone"};
        o.env = c.env;
        o.env["QT_QPA_PLATFORM"] = "";  // Qt's own choice: X11
        auto started = startProgram(home, o);
        ChildProcess& program = *started;
        EXPECT_EQ(program.waitForExit(30s), 1) << program.transcript();
        const auto lines = program.lines(ChildProcess::Stream::err);
        ASSERT_EQ(lines.size(), 1u) << program.transcript();
        EXPECT_EQ(lines[0], "Cửa sổ của Pelix Remote cần một màn hình X, nhưng " + c.reason +
                                ". Chạy với --cli để máy này nhận điều khiển mà không cần cửa sổ.");
    }
}

}  // namespace
}  // namespace pelix::e2e
