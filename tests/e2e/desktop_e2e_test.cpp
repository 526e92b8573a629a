// The application among a desktop's services: an interactive host on a private X server and
// private session and system buses whose screen saver, file manager, notifications and logind are
// test doubles; a window-less viewer against the real service.
#include "e2e/program_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>

namespace pelix::e2e {
namespace {

using namespace std::chrono_literals;
using Stream = ChildProcess::Stream;

bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (::access((std::filesystem::path(folder) / program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// A private X server and two private buses with the desktop doubles on them.
class Desktop {
public:
    Desktop() {
        x_ = std::make_unique<ChildProcess>("Xvfb", std::vector<std::string>{"-displayfd", "1", "-nolisten", "tcp",
                                                                             "-screen", "0", "800x600x24"});
        display_ = ":" + expectLine(*x_, R"(^[0-9]+$)").text;
        sessionBus_ = bus(session_);
        systemBus_ = bus(system_);
        ChildProcess::Options o;
        o.program = FAKE_DESKTOP_SERVICES_BIN;
        o.env = {{"DBUS_SESSION_BUS_ADDRESS", sessionBus_}, {"DBUS_SYSTEM_BUS_ADDRESS", systemBus_}};
        services_ = std::make_unique<ChildProcess>(o);
        expectLine(*services_, "^READY$");
    }

    std::map<std::string, std::string> env() const {
        return {{"DISPLAY", display_},
                {"DBUS_SESSION_BUS_ADDRESS", sessionBus_},
                {"DBUS_SYSTEM_BUS_ADDRESS", systemBus_},
                {"QT_QPA_PLATFORM", "xcb"}};
    }
    ChildProcess& services() { return *services_; }

private:
    static std::string bus(std::unique_ptr<ChildProcess>& daemon) {
        daemon = std::make_unique<ChildProcess>("dbus-daemon",
                                                std::vector<std::string>{"--session", "--nofork", "--print-address=1"});
        return expectLine(*daemon, "^unix:").text;
    }

    std::unique_ptr<ChildProcess> x_, session_, system_, services_;
    std::string display_, sessionBus_, systemBus_;
};

struct Credentials {
    std::string id;
    std::string password;
};

// Makes the profile with a window-less host run and returns its code and password.
Credentials makeProfile(const TestHome& home, const RendezvousProcess& service, const std::string& profile) {
    auto host = startProgram(home, hostOptions(service, profile));
    auto line = expectLine(*host, R"(^ID=([0-9]{9}) PASSWORD=(\S+)$)");
    host->stop();
    return {line.groups.at(1), line.groups.at(2)};
}

TEST(Desktop, InteractiveHostHoldsPowerAndTellsViewersWhenItQuits) {
    if (!onPath("Xvfb") || !onPath("dbus-daemon")) GTEST_SKIP() << "needs Xvfb and dbus-daemon";
    Desktop desktop;
    RendezvousProcess service;
    TestHome home;
    const Credentials host = makeProfile(home, service, "h");
    {
        const auto file = home.profileDir("h") / "config.json";
        auto config = nlohmann::json::parse(readFile(file));
        config["keepAwake"] = true;
        std::ofstream(file) << config.dump();
    }

    ProgramOptions interactive;
    interactive.args = {"--profile", "h"};
    interactive.server = service.udpServer();
    interactive.ws = service.wsUrl();
    interactive.env = desktop.env();
    auto first = startProgram(home, interactive);
    ChildProcess& calls = desktop.services();
    expectLine(calls, R"(^login1\.Inhibit idle:sleep \| Pelix Remote \| Pelix Remote giữ máy thức để luôn điều khiển được \| block$)");
    expectLine(*first, "Máy chủ: online", 30s, 0, Stream::err);

    // A second start of the profile hands over and ends; the first stays registered.
    auto second = startProgram(home, interactive);
    EXPECT_EQ(second->waitForExit(30s), 0) << second->transcript();
    EXPECT_TRUE(first->running());

    ProgramOptions viewerOptions;
    viewerOptions.args = {"--headless", "--profile", "v", "--connect", host.id, "--password", host.password};
    viewerOptions.server = service.udpServer();
    viewerOptions.ws = service.wsUrl();

    // A controlled session keeps the display on until it ends.
    auto viewer = startProgram(home, viewerOptions);
    expectLine(*viewer, "^CONNECTED ");
    auto inhibit = expectLine(calls, R"(^ScreenSaver\.Inhibit Pelix Remote \| Pelix Remote: đang bị điều khiển từ xa -> ([0-9]+)$)");
    EXPECT_EQ(viewer->stop(), 0);
    expectLine(calls, "^ScreenSaver\\.UnInhibit " + inhibit.groups.at(1) + "$");

    // The host quits on SIGTERM and every viewer hears why.
    auto watcher = startProgram(home, viewerOptions);
    expectLine(*watcher, "^CONNECTED ");
    std::string grouped = host.id.substr(0, 3) + " " + host.id.substr(3, 3) + " " + host.id.substr(6, 3);
    first->signal(SIGTERM);
    expectLine(*watcher, "^CLOSED Máy " + grouped + " báo: Máy kia đã thoát Pelix Remote$", 10s);
    EXPECT_EQ(first->waitForExit(10s), 0);
    watcher->stop();
}

TEST(Desktop, ScriptedRunWhoseNetworkPortCannotOpenFailsAtOnce) {
    TestHome home;
    ProgramOptions o;
    o.args = {"--headless", "--profile", "x", "--seconds", "30"};
    o.env = {{"LD_PRELOAD", NO_UDP_SOCKET_LIB}};
    auto run = startProgram(home, o);
    expectLine(*run, "^FAILED Không mở được cổng mạng: ");
    EXPECT_EQ(run->waitForExit(10s), 1) << run->transcript();
}

}  // namespace
}  // namespace pelix::e2e
